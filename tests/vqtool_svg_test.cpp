/*
 * Renders scatter plots into a string and checks the result as text. Svg runs the writer on a
 * temporary stream, XmlFault tests the structure of what came out, and Count and regular
 * expressions pick out marks, colours and coordinates. Points and code vectors go in as flat x, y
 * arrays, with one label per point or a null pointer for no labels. The last test turns XmlFault
 * on hand-made strings, because the other tests rely on its verdict.
 */
#include "svgplot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

// The writer needs a FILE*, so the picture passes through an unnamed temporary file. The rewind is
// needed because the position is at the end after writing.
std::string Svg(const ScatterPlot& plot) {
  FILE* stream = std::tmpfile();
  WriteScatterSvg(stream, plot);
  std::rewind(stream);
  std::string text;
  for (int c = std::getc(stream); c != EOF; c = std::getc(stream)) text.push_back(char(c));
  std::fclose(stream);
  return text;
}

// A small XML well-formedness check: one root element, properly nested and closed tags, quoted
// attributes, no raw '<' or stray '&' in text or attribute values.  Returns "" or the fault.
std::string XmlFault(const std::string& xml) {
  static const std::regex entity("^&(amp|lt|gt|quot|apos|#[0-9]+);");
  static const std::regex attribute(R"(^\s+[A-Za-z_:][-A-Za-z0-9_:.]*="([^"<]*)\")");
  std::vector<std::string> open;
  int roots = 0;
  std::size_t i = 0;
  auto checkEntities = [&](const std::string& text) {
    for (std::size_t k = text.find('&'); k != std::string::npos; k = text.find('&', k + 1)) {
      // Twelve characters hold the named entities and numeric references of up to nine digits.
      if (!std::regex_search(text.substr(k, 12), entity)) return false;
    }
    return true;
  };
  if (xml.rfind("<?xml", 0) == 0) i = xml.find("?>") + 2;
  // One round takes the text before the next '<' and then the tag up to the next '>'. The names of
  // elements still to be closed are stacked in open, so an empty stack means the position is
  // outside the root.
  while (i < xml.size()) {
    const std::size_t lt = xml.find('<', i);
    const std::string text = xml.substr(i, lt == std::string::npos ? std::string::npos : lt - i);
    if (!checkEntities(text)) return "bad entity in text";
    if (open.empty() && text.find_first_not_of(" \n\t") != std::string::npos) {
      return "text outside the root";
    }
    if (lt == std::string::npos) break;
    const std::size_t gt = xml.find('>', lt);
    if (gt == std::string::npos) return "unclosed tag";
    std::string tag = xml.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    if (tag[0] == '/') {
      if (open.empty() || open.back() != tag.substr(1)) return "mismatched </" + tag.substr(1);
      open.pop_back();
      continue;
    }
    const bool empty = !tag.empty() && tag.back() == '/';
    if (empty) tag.pop_back();
    const std::size_t nameEnd = tag.find_first_of(" \n\t");
    const std::string name = tag.substr(0, nameEnd);
    std::string rest = nameEnd == std::string::npos ? "" : tag.substr(nameEnd);
    std::smatch match;
    while (std::regex_search(rest, match, attribute)) {
      if (!checkEntities(match[1].str())) return "bad entity in attribute";
      // Attributes are stripped off the front one by one, and what is left must be blank. In <a
      // x=1/> nothing matches, so " x=1" is reported.
      rest = match.suffix();
    }
    if (rest.find_first_not_of(" \n\t") != std::string::npos) return "bad attributes: " + rest;
    // The root is counted while the stack is still empty, before the push, so a self-closing root
    // counts too: <a/><b/> reaches 2.
    if (open.empty() && ++roots > 1) return "more than one root";
    if (!empty) open.push_back(name);
  }
  if (!open.empty()) return "unclosed <" + open.back();
  return roots == 1 ? "" : "no root";
}

int Count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t k = text.find(piece); k != std::string::npos; k = text.find(piece, k + 1)) n++;
  return n;
}

TEST(ScatterSvg, WellFormedWithOneMarkPerPointAndCodeVector) {
  const int32_t points[] = {0, 0, 10, 0, 10, 20, -5, 3, 7, 7};
  const int32_t labels[] = {0, 1, 1, 2, -1};
  const int32_t codes[] = {0, 0, 10, 10, 100, -100};
  // The equal labels 1, 1 put the second and third point in one partition, and -1 stands for no
  // partition. The title holds characters that XML requires to be escaped.
  const std::string svg = Svg({points, 5, labels, codes, 3, "set <a> & \"b\".ts"});
  EXPECT_EQ(XmlFault(svg), "");
  EXPECT_EQ(Count(svg, "<circle "), 5);
  EXPECT_EQ(Count(svg, "<path "), 3);
  EXPECT_NE(svg.find("<title>set &lt;a&gt; &amp; &quot;b&quot;.ts</title>"), std::string::npos);
  // Points of one partition share a colour, other partitions differ; no partition is grey.
  const std::regex fill("<circle [^>]*fill=\"([^\"]*)\"");
  std::vector<std::string> colours;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), fill); it != std::sregex_iterator();
       ++it) {
    colours.push_back((*it)[1]);
  }
  ASSERT_EQ(colours.size(), 5u);
  EXPECT_EQ(colours[1], colours[2]);
  EXPECT_NE(colours[0], colours[1]);
  EXPECT_NE(colours[2], colours[3]);
  EXPECT_EQ(colours[4], "#808080");
}

TEST(ScatterSvg, EverythingLiesInsideThePictureWithYUpwards) {
  // Extreme values stay inside the picture.
  const int32_t wide[] = {-1000000, 5, 2147483647, -2147483647 - 1, 3, 3};
  const int32_t far[] = {0, 2147483647};
  const std::string svg = Svg({wide, 3, nullptr, far, 1, "t"});
  EXPECT_EQ(XmlFault(svg), "");
  EXPECT_EQ(Count(svg, "<circle "), 3);
  const std::regex number("-?[0-9]+\\.[0-9]+");
  // Number checks start at the points group, and the pattern needs a decimal point, so whole
  // numbers are passed over.
  const std::string marks = svg.substr(svg.find("<g id=\"points\""));
  for (auto it = std::sregex_iterator(marks.begin(), marks.end(), number);
       it != std::sregex_iterator(); ++it) {
    EXPECT_GE(std::stod(it->str()), 0.0) << it->str();
    EXPECT_LE(std::stod(it->str()), kPlotSize) << it->str();
  }
  // In a square data range the point with the largest x and the smallest y is drawn at the
  // bottom right, the one with the smallest x and the largest y at the top left.
  const int32_t square[] = {100, 0, 0, 100, 50, 50};
  // The code vector is the third point, (50, 50), so it leaves the 0 to 100 range as it is.
  const std::string plot = Svg({square, 3, nullptr, square + 4, 1, "t"});
  const std::regex centre("<circle cx=\"([0-9.]+)\" cy=\"([0-9.]+)\"");
  std::vector<std::pair<double, double>> centres;
  for (auto it = std::sregex_iterator(plot.begin(), plot.end(), centre);
       it != std::sregex_iterator(); ++it) {
    centres.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
  }
  ASSERT_EQ(centres.size(), 3u);
  EXPECT_NEAR(centres[0].first, kPlotSize - 20.0, 0.01);
  EXPECT_NEAR(centres[0].second, kPlotSize - 20.0, 0.01);
  EXPECT_NEAR(centres[1].first, 20.0, 0.01);
  EXPECT_NEAR(centres[1].second, 20.0, 0.01);
  EXPECT_NEAR(centres[2].first, kPlotSize / 2.0, 0.01);
  // Single points and empty sets still give a valid picture.
  const int32_t one[] = {4, 4};
  // A single point gives a data range of zero width, and the empty set has no range at all.
  EXPECT_EQ(XmlFault(Svg({one, 1, nullptr, one, 1, ""})), "");
  EXPECT_EQ(XmlFault(Svg({nullptr, 0, nullptr, nullptr, 0, ""})), "");
}

TEST(ScatterSvg, CheckerFindsFaults) {
  // The well-formedness check itself must reject what it is there to catch.
  EXPECT_NE(XmlFault("<a><b></a></b>"), "");
  EXPECT_NE(XmlFault("<a x=\"1 & 2\"/>"), "");
  // The stray '<' starts a tag named "y</a", which leaves two elements unclosed at the end.
  EXPECT_NE(XmlFault("<a>x<y</a>"), "");
  EXPECT_NE(XmlFault("<a/><b/>"), "");
  EXPECT_NE(XmlFault("<a x=1/>"), "");
  EXPECT_EQ(XmlFault("<a x=\"&amp;\"><b/>t&lt;</a>"), "");
}

}  // namespace
