#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace png2jpg {

/// The argument string of a launch given one command line: the text after
/// the program's own name and after the blanks that follow it, otherwise
/// untouched. The name ends where the C runtime ends it: at the first blank
/// outside quotes, each quote turning quoting on or off.
std::wstring_view ArgumentString(std::wstring_view command_line);

/// The options that a Windows command line may begin with, each a word of
/// its own, before the paths: only those that change what is rewritten,
/// never one that prints (a program without a console has nowhere to).
struct LeadingOptions {
  bool only_existing = false;       // --only-existing
  bool ignore_case = false;         // --ignore-case
  std::wstring root_path;           // --root DIR, --root=DIR
  std::wstring base_url;            // --base-url URL, --base-url=URL
  std::wstring undo_log;            // --undo-log FILE, --undo-log=FILE
  std::wstring undo;                // --undo FILE, --undo=FILE
  bool no_ignore = false;           // --no-ignore
  bool hidden = false;              // --hidden
  bool text_only = false;           // --text-only
  bool convert = false;             // --convert
  std::wstring quality;             // --quality N, --quality=N
  std::wstring max_pixels;          // --max-pixels N, --max-pixels=N
  std::vector<std::wstring> globs;  // -g GLOB, --glob GLOB, --glob=GLOB
};

/// Takes the leading options off an argument string (see ArgumentString),
/// as the C runtime splits words (a value may be quoted), and returns the
/// rest of it, untouched, from its first path on. A word that is no such
/// option is the first path.
std::wstring_view TakeLeadingOptions(std::wstring_view text,
                                     LeadingOptions& options);

/// Explorer, "Send To" and "Open with" hand over a path with blanks wrapped
/// in double quotes, and a Windows file name can never hold a quote. So when
/// text is one pair of double quotes around text that holds no other quote,
/// this returns the text inside; any other text comes back as it is.
std::wstring_view UnwrapQuotedPath(std::wstring_view text);

/// The words of an argument string by the rules of the Windows C runtime
/// (those of CommandLineToArgvW): blanks and tabs separate words outside
/// double quotes; a quote opens or closes a quoted part, and inside one two
/// quotes give one; 2n backslashes before a quote give n and the quote acts,
/// 2n+1 give n and a plain quote; other backslashes stay as they are.
std::vector<std::wstring> SplitWords(std::wstring_view text);

/// The target paths of an argument string (see ArgumentString). The whole
/// string, unwrapped, is the one path when a file or folder has that name
/// (as `names_a_file` says), so a path with blanks needs no quotes.
/// Otherwise its words are the paths when there is one, or when every one
/// of them names a file or folder; if any does not, the whole string stays
/// the one path, and so fails, rather than being read as a list of other
/// files.
std::vector<std::wstring> TargetPaths(
    std::wstring_view text,
    const std::function<bool(const std::wstring&)>& names_a_file);

}  // namespace png2jpg
