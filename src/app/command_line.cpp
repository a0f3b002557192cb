/*
 * Turns the raw text of a Windows command line into options and target paths. The stages feed each
 * other: the text after the program's name goes through the leading options, and what is left is
 * read as one path or as several. The text stays unsplit until the end, because a path with blanks
 * and no quotes can only be recognised whole. The functions that return a view point into the
 * caller's text, which must outlive the result.
 */
#include "app/command_line.h"

#include <algorithm>
#include <utility>

namespace png2jpg {

std::wstring_view ArgumentString(std::wstring_view command_line) {
  // The program's name is the first word as the C runtime reads it: up to
  // the first blank outside quotes, each quote turning quoting on or off,
  // so that cmd's "C:\Program Files"\app\app.exe is one name.
  bool quoted = false;
  std::size_t end = 0;
  for (; end < command_line.size(); ++end) {
    const wchar_t c = command_line[end];
    if (c == L'"') {
      quoted = !quoted;
    } else if (!quoted && (c == L' ' || c == L'\t')) {
      break;
    }
  }
  // When nothing follows the name, end is the text's size, the search finds nothing and the result
  // is empty.
  const std::size_t start = command_line.find_first_not_of(L" \t", end);
  return start == std::wstring_view::npos ? std::wstring_view{}
                                          : command_line.substr(start);
}

namespace {

// Where the word that starts at `at` ends: at a blank outside quotes.
std::size_t WordEnd(std::wstring_view text, std::size_t at) {
  // Quotes are only tracked here, not removed, so the caller can cut out the raw word and give it
  // to SplitWords. An unclosed quote runs to the end of the text.
  bool quoted = false;
  for (; at < text.size(); ++at) {
    const wchar_t c = text[at];
    if (c == L'"') quoted = !quoted;
    if (!quoted && (c == L' ' || c == L'\t')) break;
  }
  return at;
}

std::size_t SkipBlanks(std::wstring_view text, std::size_t at) {
  const std::size_t next = text.find_first_not_of(L" \t", at);
  // The size stands in for npos, so the result can go straight to substr and ends the caller's
  // loop.
  return next == std::wstring_view::npos ? text.size() : next;
}

}  // namespace

std::wstring_view TakeLeadingOptions(std::wstring_view text,
                                     LeadingOptions& options) {
  std::size_t at = SkipBlanks(text, 0);
  while (at < text.size()) {
    const std::size_t end = WordEnd(text, at);
    const std::vector<std::wstring> words =
        SplitWords(text.substr(at, end - at));
    const std::wstring word = words.empty() ? std::wstring() : words.front();
    std::wstring* value = nullptr;
    std::wstring_view name = word;
    const std::size_t equals = word.find(L'=');
    if (equals != std::wstring::npos)
      name = std::wstring_view(word).substr(0, equals);
    if (name == L"--root") value = &options.root_path;
    if (name == L"--base-url") value = &options.base_url;
    if (name == L"--undo-log") value = &options.undo_log;
    if (name == L"--undo") value = &options.undo;
    if (name == L"--quality") value = &options.quality;
    if (name == L"--max-pixels") value = &options.max_pixels;
    // Each glob its own value, kept in order: the last that matches decides.
    std::wstring glob;
    // The short form takes its value only from the next word: -g=x is no option and so begins the
    // paths.
    if (name == L"--glob" || (word == L"-g" && equals == std::wstring::npos)) {
      value = &glob;
    }
    // Only the first equals sign divides name from value: --base-url=/a?b=c gives /a?b=c.
    if (value != nullptr && equals != std::wstring::npos) {
      *value = word.substr(equals + 1);
      if (value == &glob) options.globs.push_back(std::move(glob));
    } else if (value != nullptr) {
      // The value is the next word.
      const std::size_t start = SkipBlanks(text, end);
      const std::size_t stop = WordEnd(text, start);
      const std::vector<std::wstring> next =
          SplitWords(text.substr(start, stop - start));
      // Nothing follows the option, so the option's own word is handed back as the start of the
      // paths. A quoted empty value still counts as a word and is accepted.
      if (next.empty()) return text.substr(at);
      *value = next.front();
      if (value == &glob) options.globs.push_back(std::move(glob));
      at = SkipBlanks(text, stop);
      continue;
    } else if (word == L"--only-existing") {
      options.only_existing = true;
    } else if (word == L"--ignore-case") {
      options.ignore_case = true;
    } else if (word == L"--no-ignore") {
      options.no_ignore = true;
    } else if (word == L"--hidden") {
      options.hidden = true;
    } else if (word == L"--text-only") {
      options.text_only = true;
    } else if (word == L"--convert") {
      options.convert = true;
    } else {
      // The raw text is returned, quotes included, since TargetPaths needs them to tell one path
      // from several.
      return text.substr(at);
    }
    at = SkipBlanks(text, end);
  }
  return text.substr(at);
}

std::wstring_view UnwrapQuotedPath(std::wstring_view text) {
  if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"') {
    const std::wstring_view inside = text.substr(1, text.size() - 2);
    // A quote inside means several quoted parts, as in "a" "b", where stripping the outer pair
    // would leave a" "b.
    if (inside.find(L'"') == std::wstring_view::npos) return inside;
  }
  return text;
}

std::vector<std::wstring> SplitWords(std::wstring_view text) {
  std::vector<std::wstring> words;
  std::wstring word;
  // Kept apart from the word's text so that "" yields an empty word rather than none.
  bool in_word = false;
  bool quoted = false;
  for (std::size_t at = 0; at < text.size();) {
    const wchar_t c = text[at];
    if (!quoted && (c == L' ' || c == L'\t')) {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      ++at;
      continue;
    }
    in_word = true;
    if (c == L'\\') {
      const std::size_t end = text.find_first_not_of(L'\\', at);
      const std::size_t run =
          (end == std::wstring_view::npos ? text.size() : end) - at;
      const bool before_quote =
          end != std::wstring_view::npos && text[end] == L'"';
      // Three backslashes and a quote give one backslash and a plain quote; two and a quote give
      // one backslash, and the quote is left for the next round to open or close quoting.
      word.append(before_quote ? run / 2 : run, L'\\');
      at += run;
      if (before_quote && run % 2 == 1) {
        word += L'"';
        ++at;
      }
    } else if (c == L'"') {
      if (quoted && at + 1 < text.size() && text[at + 1] == L'"') {
        word += L'"';
        at += 2;
      } else {
        quoted = !quoted;
        ++at;
      }
    } else {
      word += c;
      ++at;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<std::wstring> TargetPaths(
    std::wstring_view text,
    const std::function<bool(const std::wstring&)>& names_a_file) {
  std::wstring whole(UnwrapQuotedPath(text));
  if (names_a_file(whole)) return {whole};
  std::vector<std::wstring> words = SplitWords(text);
  // A single word is returned without asking whether it exists, so its quotes are gone in any
  // later message or lookup.
  if (words.size() == 1) return words;
  if (words.size() > 1 &&
      std::all_of(words.begin(), words.end(), names_a_file)) {
    return words;
  }
  // Empty text also ends here and gives one empty path, so the list is never empty.
  return {whole};
}

}  // namespace png2jpg
