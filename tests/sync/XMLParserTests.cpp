// The sync service's reply parser and the server address rule.
#include <gtest/gtest.h>

#include "sync/QBYSyncServerAddress.h"
#include "sync/QBYXMLParser.h"

namespace qby::test {
namespace {

class Collector : public QBYXMLParserDelegate {
 public:
  void parserEncounteredName(QBYXMLParser&, const std::string& name,
                             const std::optional<std::string>& value,
                             const std::optional<Dictionary>& attributes) override {
    elements.push_back({name, value, attributes});
  }
  void parserCompleted(QBYXMLParser&) override { ++completed; }
  std::vector<QBYXMLParser::Element> elements;
  int completed = 0;
};

TEST(XMLParserTest, ReportsOnlyLeavesWithValueAndOtherAttributes) {
  Collector collector;
  const auto parser = QBYXMLParser::parseData(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<sync><success value="true"/><client value="c-1"/>
<group><delivery uuid="u1" updated="12.5" name="Caf&#233; &amp; co"/></group>
<updated value="99" skip="true"/><note>line one</note></sync>)",
      &collector);
  ASSERT_TRUE(parser->success());
  EXPECT_EQ(collector.completed, 1);
  ASSERT_EQ(collector.elements.size(), 5u);
  EXPECT_EQ(collector.elements[0].name, "success");
  EXPECT_EQ(collector.elements[0].value, "true");
  // A lone "value" leaves no attributes to report.
  EXPECT_FALSE(collector.elements[0].attributes.has_value());
  const auto& delivery = collector.elements[2];
  EXPECT_EQ(delivery.name, "delivery");
  EXPECT_FALSE(delivery.value.has_value());
  ASSERT_TRUE(delivery.attributes.has_value());
  EXPECT_EQ((*delivery.attributes)["name"].asString(), "Café & co");
  EXPECT_EQ((*delivery.attributes)["updated"].asString(), "12.5");
  ASSERT_TRUE(collector.elements[3].attributes.has_value());
  EXPECT_EQ((*collector.elements[3].attributes)["skip"].asString(), "true");
  EXPECT_EQ((*collector.elements[4].attributes)["text"].asString(), "line one");
  // Elements without "value" gain no such entry.
  EXPECT_FALSE(delivery.attributes->contains("value"));
  EXPECT_EQ(collector.elements[4].attributes->size(), 1u);
}

TEST(XMLParserTest, BrokenRepliesReportNothingButTheFailure) {
  const char* const broken[] = {
      // Cut in half after a success: nothing of it may count.
      R"(<sync><success value="true"/><delivery uuid="u1" upda)",
      "<html><body><p>Bad gateway<br></p></body></html>",
      "",
      "just text",
      // Not UTF-8, though it says so.
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sync><message value=\"\xff\xfe\"/></sync>",
  };
  for (const char* reply : broken) {
    Collector collector;
    const auto parser = QBYXMLParser::parseData(reply, &collector);
    EXPECT_FALSE(parser->success()) << reply;
    EXPECT_TRUE(parser->error().has_value()) << reply;
    EXPECT_TRUE(collector.elements.empty()) << reply;
    EXPECT_EQ(collector.completed, 1) << reply;
  }
}

TEST(XMLParserTest, RefusesDocumentTypesAndConvertsDeclaredEncodings) {
  const char* const declaring[] = {
      R"(<?xml version="1.0"?><!DOCTYPE s [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<s><message value="&x;"/></s>)",
      R"(<!DOCTYPE s [<!ENTITY a "aaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>
<s><message value="&b;"/></s>)",
  };
  for (const char* reply : declaring) {
    Collector collector;
    const auto parser = QBYXMLParser::parseData(reply, &collector);
    EXPECT_FALSE(parser->success()) << reply;
    EXPECT_TRUE(collector.elements.empty()) << reply;
  }

  Collector latin;
  const auto converted = QBYXMLParser::parseData(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><s><m value=\"Gr\xfc\xdf\"/></s>", &latin);
  ASSERT_TRUE(converted->success());
  ASSERT_EQ(latin.elements.size(), 1u);
  EXPECT_EQ(latin.elements[0].value, "Grüß");
}

TEST(XMLParserTest, TruthWordsAreCaseSensitive) {
  EXPECT_TRUE(isTrue(std::string("true")));
  EXPECT_FALSE(isTrue(std::string("TRUE")));
  EXPECT_FALSE(isTrue(std::nullopt));
  EXPECT_TRUE(isFalse(std::string("false")));
  EXPECT_FALSE(isFalse(std::string("False")));
}

TEST(SyncServerAddressTest, PlainHTTPOnlyOnLoopback) {
  struct Case {
    const char* text;
    std::optional<std::string> accepted;
  };
  const Case cases[] = {
      {"https://sync.example.org/", "https://sync.example.org"},
      {"  https://sync.example.org:8443/base//  ", "https://sync.example.org:8443/base"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.8.9.10", "http://127.8.9.10"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://localhost:9000", "http://localhost:9000"},
      {"http://sync.example.org", std::nullopt},
      {"http://192.168.1.10:8080", std::nullopt},
      {"http://128.0.0.1", std::nullopt},
      {"http://[::2]", std::nullopt},
      {"http://localhost.example.org", std::nullopt},
      {"ftp://sync.example.org", std::nullopt},
      {"https://user:secret@sync.example.org", std::nullopt},
      {"https://sync.example.org/?x=1", std::nullopt},
      {"sync.example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_EQ(QBYSyncServerAddress::acceptableAddress(c.text, &problem), c.accepted) << c.text;
    EXPECT_EQ(problem.empty(), c.accepted.has_value()) << c.text;
  }
}

}  // namespace
}  // namespace qby::test
