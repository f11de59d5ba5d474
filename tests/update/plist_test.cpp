/*
 * Runs the property list parser over files as Xcode and Python write them and over small documents
 * built in place. parse returns a tree of values or an error; the tests walk a good tree with
 * find, which looks up a key in one dictionary, and compare error messages word for word. Numbers,
 * dates and booleans are compared as text, with the kind checked separately. Refused documents
 * come as a table, each with the one message it must produce.
 */
#include "update/plist.h"

#include <gtest/gtest.h>

#include <string>

#include "update/test_util.h"

namespace {

using update::plist::parse;
using update::plist::Value;
using update::testing::read_text;

const std::string kData = PELLIX_TESTDATA "/plist/";

std::string wrap(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

TEST(Plist, ReadsWhatXcodeWrites) {
  auto root = parse(read_text(kData + "xcode.plist"));
  ASSERT_TRUE(root.has_value()) << root.error().message();
  ASSERT_EQ(root->kind, Value::Kind::dict);
  EXPECT_EQ(root->entries.size(), 25u);
  EXPECT_EQ(root->entries.front().key, "BuildMachineOSBuild");
  EXPECT_EQ(root->find("CFBundleExecutable")->text, "Pellix Studio");
  EXPECT_EQ(root->find("NSHumanReadableCopyright")->text, "\xC2\xA9 2026 Pellix & friends");
  EXPECT_EQ(root->find("CFBundleDocumentTypes")->kind, Value::Kind::array);
  EXPECT_EQ(root->find("CFBundleSupportedPlatforms")->items.at(0).text, "MacOSX");
  EXPECT_EQ(root->find("LSRequiresNativeExecution")->text, "true");
  const Value* ats = root->find("NSAppTransportSecurity");
  ASSERT_NE(ats, nullptr);
  EXPECT_EQ(ats->find("NSAllowsArbitraryLoads")->kind, Value::Kind::boolean);
  EXPECT_EQ(ats->find("NSAllowsArbitraryLoads")->text, "false");
  EXPECT_EQ(ats->find("NSExceptionDomains")->entries.size(), 0u);
  EXPECT_EQ(root->find("PellixBuildNumber")->text, "5808");
  EXPECT_EQ(root->find("PellixScale")->kind, Value::Kind::real);
  EXPECT_EQ(root->find("PellixBuilt")->text, "2026-12-16T09:00:00Z");
  EXPECT_EQ(root->find("PellixSeed")->text, "AAECAw==");
  EXPECT_EQ(root->find("Missing"), nullptr);
  EXPECT_EQ(root->find("CFBundleName")->find("anything"), nullptr);  // not a dict
}

TEST(Plist, DecodesEntitiesReferencesCdataAndSkipsComments) {
  auto root = parse(read_text(kData + "entities.plist"));
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_EQ(root->find("CFBundleName")->text, "Pellix <Studio> & \"friends\"");
  // The bytes C3 A9 are an accented e and the last four are one character beyond U+FFFF, so the
  // text must come out as UTF-8 with sequences of two and of four bytes.
  EXPECT_EQ(root->find("CFBundleExecutable")->text, "P\xC3\xA9llix <Studio> \"'\xF0\x9F\x98\x80");
  const Value* nested = root->find("Nested");
  ASSERT_EQ(nested->items.size(), 2u);
  // The inner dictionary has a CFBundleExecutable too. The lookup on the root above has to return
  // the root's own entry and not this one.
  EXPECT_EQ(nested->items[0].find("CFBundleExecutable")->text, "not this one");

  // What Python's plistlib writes reads back to the same texts.
  auto python = parse(read_text(kData + "python.plist"));
  ASSERT_TRUE(python.has_value()) << python.error().message();
  EXPECT_EQ(python->find("CFBundleExecutable")->text, "a<b>&c \"d\" 'e'\tf");
  EXPECT_EQ(python->find("Empty")->text, "");
  ASSERT_EQ(python->find("List")->items.size(), 5u);
  EXPECT_EQ(python->find("List")->items[4].text, "AAE=");
}

TEST(Plist, StringsKeepTheirBlanksAndEmptyElementsAreEmpty) {
  // Blanks inside a key or string belong to it, so " k " is found only with its spaces. An empty
  // key is a valid key, and the short form of an empty string reads as empty text.
  auto root =
      parse(wrap("<dict><key> k </key><string>\n a \n</string><key></key><string/>"
                 "<key>i</key><integer/><key>t</key><true></true></dict>"));
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_EQ(root->find(" k ")->text, "\n a \n");
  EXPECT_EQ(root->find("")->text, "");
  EXPECT_EQ(root->find("i")->kind, Value::Kind::integer);
  EXPECT_EQ(root->find("t")->text, "true");
}

TEST(Plist, RefusesWhatIsNotAPropertyList) {
  struct Case {
    std::string document;
    std::string error;  // the message without its " at byte N"
  };
  std::string nested;
  for (int i = 0; i < update::plist::kMaxDepth + 1; ++i) nested += "<array>";
  for (int i = 0; i < update::plist::kMaxDepth + 1; ++i) nested += "</array>";
  std::string allowed;
  for (int i = 0; i < update::plist::kMaxDepth; ++i) allowed += "<array>";
  for (int i = 0; i < update::plist::kMaxDepth; ++i) allowed += "</array>";
  // Depth 64 is still accepted and 65 is not; the plist element itself does not count. Checking
  // the allowed side first shows that the refusal in the table comes from the depth and not from
  // the way the text is built.
  ASSERT_TRUE(parse(wrap(allowed)).has_value());

  // The numeric references refused here are zero, half of a surrogate pair, and 110000 hex, one
  // past the last code point 10FFFF. Inside a string, a tag other than its own closing tag counts
  // as an element, which is why the misspelt closing tag gets that message.
  const Case cases[] = {
      {"", "no <plist> element"},
      {"<?xml version=\"1.0\"?>", "no <plist> element"},
      {"<dict></dict>", "the root element is not <plist>"},
      {"<plist/>", "an empty <plist>"},
      {"<plist></plist>", "</plist> where a value belongs"},
      {wrap("<dict>"), "<dict> is not closed"},
      {wrap("<dict><key>a</key><string>1</string><key>a</key><string>2</string></dict>"),
       "the key \"a\" given twice"},
      {wrap("<dict><key>a</key></dict>"), "the key \"a\" without a value"},
      {wrap("<dict><string>a</string></dict>"), "a dictionary entry without its <key>"},
      {wrap("<dict>x<key>a</key><true/></dict>"), "text where an element belongs"},
      {wrap("<string>a<b/></string>"), "an element inside <string>"},
      {wrap("<string>a</strong>"), "an element inside <string>"},
      {"<plist><string>a", "<string> is not closed"},
      {wrap("<uid>1</uid>"), "an unknown element <uid>"},
      {wrap("<string>&nbsp;</string>"), "an unknown entity"},
      {wrap("<string>&#0;</string>"), "an unknown entity"},
      {wrap("<string>&#xD800;</string>"), "an unknown entity"},
      {wrap("<string>&#x110000;</string>"), "an unknown entity"},
      {wrap("<string>&amp</string>"), "a malformed entity"},
      {wrap("<true>x</true>"), "text where an element belongs"},
      {wrap("<string><![CDATA[a</string>"), "an unclosed CDATA section"},
      {wrap("<string>a</string><string>b</string>"), "<plist> is not closed"},
      {wrap("<string a=b>x</string>"), "an unquoted attribute"},
      {wrap("<string a=\"<\">x</string>"), "'<' in an attribute"},
      {wrap("<!-- x"), "an unclosed comment"},
      {"<plist><string", "an unclosed tag"},
      {wrap(nested), "nesting deeper than 64"},
      {wrap("<true/>") + "<plist/>", "content after </plist>"},
      {"<!DOCTYPE plist [<!ENTITY a \"b\">]><plist><string>&a;</string></plist>",
       "declarations in the document type"},
      {"<!DOCTYPE plist><!DOCTYPE plist><plist><true/></plist>", "a second document type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.substr(0, 120));
    auto result = parse(c.document);
    ASSERT_FALSE(result.has_value());
    const std::string& message = result.error().message();
    // rfind takes the last " at byte ", so the same words earlier in a message would not cut it
    // short. The table leaves the offset out; it is checked once below.
    EXPECT_EQ(message.substr(0, message.rfind(" at byte ")), "plist_invalid: " + c.error);
  }

  // The offset points at the fault: here the second "a" key.
  const std::string twice = "<plist><dict><key>a</key><true/><key>a</key><true/></dict></plist>";
  // The opening tags plist and dict take 7 and 6 bytes, the first key 12 and its value 7: 7 + 6 +
  // 12 + 7 = 32, the start of the second key tag.
  EXPECT_EQ(parse(twice).error().message(), "plist_invalid: the key \"a\" given twice at byte 32");
  EXPECT_EQ(parse(read_text(kData + "binary.plist")).error().message(), "plist_binary_unsupported");
}

}  // namespace
