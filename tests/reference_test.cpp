/*
 * Checks which kind of reference ReferenceAt sees in the bytes around a ".png", and which name it
 * reads. At picks one ".png" out of a text and cuts the piece before it to the length the function
 * looks back over. The table then gives texts with the kind and name expected, and a base address
 * where that matters. Names come without the extension, with percent escapes and escaped slashes
 * undone, and rooted ones without their leading slash.
 */
#include "rewrite/reference.h"

#include <gtest/gtest.h>

#include <string>

namespace png2jpg {
namespace {

using Kind = Reference::Kind;

// The reference that the n-th ".png" of text ends, with the bytes around it
// as the rewrite hands them over.
Reference At(const std::string& text, int n = 0,
             std::string_view base_url = {}) {
  // The text must hold more than n of them, as a failed search is not handled here.
  std::size_t at = text.find(".png");
  while (n-- > 0) at = text.find(".png", at + 4);
  // One byte more than the longest name is kept, so that the byte that ends such a name is seen. A
  // space, kLongestName letters and ".png" give from 0; with one letter more, from is 1 and the
  // piece is letters only, with no start of a name in sight.
  const std::size_t from = at > kLongestName + 1 ? at - kLongestName - 1 : 0;
  // Whether the piece starts at the first byte of the text is passed on, because there a name may
  // begin without a quote or space before it.
  return ReferenceAt(std::string_view(text).substr(from, at - from),
                     std::string_view(text).substr(at + 4), from == 0,
                     base_url);
}

TEST(ReferenceAtTest, NamesAsPagesWriteThem) {
  struct Row {
    std::string text;
    // Counted from 0, for texts such as a srcset that hold several.
    int n;
    Kind kind;
    std::string name;
    // Set only where the site's own address matters. An address below it becomes kRooted and keeps
    // just the rest as its name; without it, the same address is kOtherServer.
    std::string base_url = {};
  };
  // Case is ignored in the scheme and host but not in the path, so "/IMG/" is not below "/img/".
  // The host must also match to its end. In "{{a}}>img/k.png" the '>' stands outside the template
  // and ends it off from the name, while in "<%=a%>img/k.png" it belongs to the closing mark, so
  // the template is part of the name.
  const Row rows[] = {
      {"<img src=\"a.png\">", 0, Kind::kRelative, "a"},
      {"<img src=\"./img/a.png\">", 0, Kind::kRelative, "./img/a"},
      {"<img src='../img/a.png'>", 0, Kind::kRelative, "../img/a"},
      {"<img src=\"/img/a.png\">", 0, Kind::kRooted, "img/a"},
      {"<img src=\"a.png?v=2\">", 0, Kind::kRelative, "a"},
      {"<img src=\"a.png#frag\">", 0, Kind::kRelative, "a"},
      {"srcset=\"a.png 1x, a@2x.png 2x\"", 0, Kind::kRelative, "a"},
      {"srcset=\"a.png 1x, a@2x.png 2x\"", 1, Kind::kRelative, "a@2x"},
      {"b { background: url(a.png) }", 0, Kind::kRelative, "a"},
      {"url('a.png')", 0, Kind::kRelative, "a"},
      {"url(\"a.png\")", 0, Kind::kRelative, "a"},
      {"![a photo](img/a.png)", 0, Kind::kRelative, "img/a"},
      {"{\"src\":\"\\/img\\/a.png\"}", 0, Kind::kRooted, "img/a"},
      {"{\"src\":\"img/a.png\\\"\"}", 0, Kind::kRelative, "img/a"},
      {"<img src=\"my%20photo.png\">", 0, Kind::kRelative, "my photo"},
      {"<img src=\"https://other.example/a.png\">", 0, Kind::kOtherServer,
       "https://other.example/a"},
      {"<img src=\"//cdn.example/a.png\">", 0, Kind::kOtherServer,
       "//cdn.example/a"},
      {"<img src=\"https://site.example/img/a.png\">", 0, Kind::kOtherServer,
       "https://site.example/img/a"},
      {"<img src=\"https://site.example/img/a.png\">", 0, Kind::kRooted,
       "img/a", "https://site.example/"},
      {"<img src=\"https://other.example/a.png\">", 0, Kind::kOtherServer,
       "https://other.example/a", "https://site.example/"},
      {"src=\"img/${name}.png\"", 0, Kind::kTemplate, "img/${name}"},
      {"src=\"{{ image }}.png\"", 0, Kind::kTemplate, "{{ image }}"},
      {"src=\"<%= name %>.png\"", 0, Kind::kTemplate, "<%= name %>"},
      // A template closed before the name is no template of it.
      {"<td>${name}</td><td>img/k.png</td>", 0, Kind::kRelative, "img/k"},
      {"{{a}}>img/k.png", 0, Kind::kRelative, "img/k"},
      {"<%=a%>img/k.png", 0, Kind::kTemplate, "<%=a%>img/k"},  // glued on
      {"src=\"img/${dir}/${name}.png\"", 0, Kind::kTemplate,
       "img/${dir}/${name}"},
      // The site's address: scheme and host in any case, and whole.
      {"\"HTTPS://Site.Example/img/a.png\"", 0, Kind::kRooted, "img/a",
       "https://site.example"},
      {"\"https://site.example.evil/img/a.png\"", 0, Kind::kOtherServer,
       "https://site.example.evil/img/a", "https://site.example"},
      {"\"https://site.example/IMG/a.png\"", 0, Kind::kOtherServer,
       "https://site.example/IMG/a", "https://site.example/img/"},
      // Written without its scheme, the address is still the site's.
      {"\"//site.example/img/b.png\"", 0, Kind::kRooted, "img/b",
       "https://site.example"},
      {"\"//Site.Example/img/b.png\"", 0, Kind::kRooted, "img/b",
       "https://site.example/"},
      {"\"//site.example.evil/b.png\"", 0, Kind::kOtherServer,
       "//site.example.evil/b", "https://site.example"},
      {"\"//cdn.example/b.png\"", 0, Kind::kOtherServer, "//cdn.example/b",
       "https://site.example"},
      {"\"//site.example/b.png\"", 0, Kind::kRooted, "b", "//site.example"},
      // No reference at all.
      {"sharp(x).png()", 0, Kind::kNone, ""},
      {".png_bg { }", 0, Kind::kNone, ""},
      {"x.pngs", 0, Kind::kNone, ""},
      {"send us a .png or .jpg", 0, Kind::kNone, ""},
      // At the file's first and last bytes.
      {"a.png is here", 0, Kind::kRelative, "a"},
      {".png", 0, Kind::kNone, ""},
      {"see a.png", 0, Kind::kRelative, "a"},
      // The longest name, and one byte more.
      {" " + std::string(kLongestName, 'n') + ".png", 0, Kind::kRelative,
       std::string(kLongestName, 'n')},
      {" " + std::string(kLongestName + 1, 'n') + ".png", 0, Kind::kNone, ""},
      {std::string(kLongestName + 1, 'n') + ".png", 0, Kind::kNone, ""},
  };
  for (const Row& row : rows) {
    const Reference found = At(row.text, row.n, row.base_url);
    // The message is cut to 60 characters because the rows with the longest names would flood it.
    EXPECT_EQ(found.kind, row.kind) << row.text.substr(0, 60);
    EXPECT_EQ(found.name, row.name) << row.text.substr(0, 60);
  }
}

}  // namespace
}  // namespace png2jpg
