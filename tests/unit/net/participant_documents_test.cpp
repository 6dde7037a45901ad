#include <gtest/gtest.h>

#include "net/ParticipantDocuments.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

// The documents as the server writes them: one element per line, indented.
const char* const kPersonal =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<userinfo>\n"
    "  <user>\n"
    "    <userid>V-SELF</userid>\n"
    "    <commonName>山田 花子</commonName>\n"
    "    <gender> 2 </gender>\n"
    "    <extension>C100</extension>\n"
    "    <extension>other</extension>\n"
    "    <customid>x</customid>\n"
    "  </user>\n"
    "</userinfo>\n";

std::string linked(const std::string& userid, const std::string& name, const std::string& gender, const std::string& cno) {
  return "  <extentuser>\n"
         "    <userid>" + userid + "</userid>\n"
         "    <commonName>" + name + "</commonName>\n"
         "    <gender>" + gender + "</gender>\n"
         "    <extension>" + cno + "</extension>\n"
         "    <extension>second</extension>\n"
         "    <customid>c</customid>\n"
         "  </extentuser>\n";
}

std::string extentDoc(const std::string& blocks) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<extentinfo>\n" + blocks + "</extentinfo>\n";
}

// A sign-in attempt's values start as the session's; here they are written back after each
// document, so the cases can set up and look at the session as the application does.
XmlDocumentOutcome readIntoSession(std::string_view xml, XmlDelegateState& state) {
  SessionValues values = SessionState::shared().snapshot();
  const XmlDocumentOutcome outcome = parseParticipantDocument(xml, state, values);
  SessionState::shared().update([&](SessionValues& v) { v = values; });
  return outcome;
}

class ParticipantDocuments : public test::ServicesFixture {
 protected:
  SessionValues session() const { return SessionState::shared().snapshot(); }
  XmlDelegateState state;
};

TEST_F(ParticipantDocuments, PersonalDocumentFillsTheParticipant) {
  SessionState::shared().update([](SessionValues& v) { v.LINKNO = "from launch"; });
  test::LogCapture log;
  const auto outcome = readIntoSession(kPersonal, state);
  EXPECT_TRUE(outcome.ended);
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(log.contains("XMLチェック終了"));
  const auto s = session();
  EXPECT_EQ(s.MYNAME, "山田 花子");
  EXPECT_EQ(s.MYGENDER, " 2 ");  // the participant's own gender is kept as written
  EXPECT_EQ(s.SELFCNO, "C100");  // only the first extension
  EXPECT_EQ(s.LINKNO, "");       // emptied when a document starts
  EXPECT_EQ(s.LINKID, "");       // the user block's userid is not a linked person
  EXPECT_EQ(state.check_element, "customid");
  EXPECT_EQ(state.xmlcount, 0);
}

TEST_F(ParticipantDocuments, LinkedPersonsAreAppendedInDocumentOrder) {
  SessionState::shared().update([](SessionValues& v) {
    v.VEMRAID = "V-SELF";
    v.SELFCNO = "C100";
  });
  const std::string doc = extentDoc(linked("V-CHILD1", "山田 一郎", " 1 ", "C201") +
                                    linked("V-SELF", "山田 花子", "2", "C100") +  // the participant: skipped
                                    linked("V-CHILD2", "山田\n二郎", "2", "C100") +  // own cohort number: not a link
                                    linked("V-CHILD3", "山田 三郎", "1", "C203"));
  ASSERT_TRUE(readIntoSession(doc, state).ended);
  const auto s = session();
  EXPECT_EQ(s.LINKID, "V-CHILD1,V-CHILD2,V-CHILD3");
  EXPECT_EQ(s.LINKNAME, "山田 一郎,山田二郎,山田 三郎");  // spaces kept, newlines removed
  EXPECT_EQ(s.LINKGENDER, "1,2,1");                       // spaces removed
  EXPECT_EQ(s.LINKNO, "C201,C203");
  EXPECT_EQ(s.MYNAME, std::nullopt);
}

TEST_F(ParticipantDocuments, SecondDocumentIgnoresUserIds) {
  SessionState::shared().update([](SessionValues& v) { v.VEMRAID = "V-SELF"; });
  state.isextent = 1;
  ASSERT_TRUE(readIntoSession(extentDoc(linked("V-SELF", "本人", "2", "C1")), state).ended);
  const auto s = session();
  // With userid ignored nothing marks the block as the participant's: everything is appended.
  EXPECT_EQ(s.LINKID, "");
  EXPECT_EQ(s.LINKNAME, "本人");
  EXPECT_EQ(s.LINKNO, "C1");
}

// The same documents in the layouts servers write: one element per line (indented or not, LF or
// CRLF, tabs) and compact, with no whitespace between elements at all.
struct Layout {
  const char* name;
  const char* newline;
  const char* indent;
};
constexpr Layout kLayouts[] = {
    {"indented", "\n", "  "}, {"one per line", "\n", ""}, {"compact", "", ""}, {"CRLF and tabs", "\r\n", "\t"}};

using Lines = std::vector<std::pair<int, std::string>>;  // (depth, markup)

std::string layOut(const Lines& lines, const Layout& layout) {
  std::string out;
  for (const auto& [depth, markup] : lines) {
    if (!out.empty()) out += layout.newline;
    for (int i = 0; i < depth; ++i) out += layout.indent;
    out += markup;
  }
  return out + layout.newline;
}

Lines block(const std::string& element, const std::string& userid, const std::string& name, const std::string& gender,
            const std::vector<std::string>& extensions) {
  Lines lines{{1, "<" + element + ">"},
              {2, "<userid>" + userid + "</userid>"},
              {2, "<commonName>" + name + "</commonName>"},
              {2, "<gender>" + gender + "</gender>"}};
  for (const auto& e : extensions) lines.emplace_back(2, "<extension>" + e + "</extension>");
  lines.emplace_back(2, "<customid/>");
  lines.emplace_back(1, "</" + element + ">");
  return lines;
}

Lines document(const std::string& root, const std::vector<Lines>& blocks) {
  Lines lines{{0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"}, {0, "<" + root + ">"}};
  for (const auto& b : blocks) lines.insert(lines.end(), b.begin(), b.end());
  lines.emplace_back(0, "</" + root + ">");
  return lines;
}

TEST_F(ParticipantDocuments, EveryLayoutGivesTheSameValues) {
  const Lines personal = document("userinfo", {block("user", "V-SELF", "山田 花子", " 2 ", {"C100", "hanako@example.jp"})});
  const Lines extent =
      document("extentinfo", {block("extentuser", "V-CHILD1", "山田 一郎", " 1 ", {"C201", "x"}),
                              block("extentuser", "V-SELF", "山田 花子", "2", {"C100"}),      // the participant: skipped
                              block("extentuser", "V-CHILD2", "山田 二郎", "2", {"C100"}),    // own number: no link
                              block("extentuser", "V-CHILD3", "山田 三郎", "1", {"", "C203"})});  // first one empty
  for (const auto& layout : kLayouts) {
    SessionState::shared().reset();
    SessionState::shared().update([](SessionValues& v) { v.VEMRAID = "V-SELF"; });
    XmlDelegateState fresh;
    // Both as first documents, so that the participant's own block in the list is recognised.
    ASSERT_TRUE(readIntoSession(layOut(personal, layout), fresh).ended) << layout.name;
    ASSERT_TRUE(readIntoSession(layOut(extent, layout), fresh).ended) << layout.name;
    const auto s = session();
    EXPECT_EQ(s.MYNAME, "山田 花子") << layout.name;
    EXPECT_EQ(s.MYGENDER, " 2 ") << layout.name;
    EXPECT_EQ(s.SELFCNO, "C100") << layout.name;
    EXPECT_EQ(s.LINKID, "V-CHILD1,V-CHILD2,V-CHILD3") << layout.name;
    EXPECT_EQ(s.LINKNAME, "山田 一郎,山田 二郎,山田 三郎") << layout.name;
    EXPECT_EQ(s.LINKGENDER, "1,2,1") << layout.name;
    EXPECT_EQ(s.LINKNO, "C201") << layout.name;
    EXPECT_EQ(fresh.xmlcount, 0) << layout.name;
  }
}

// An element's text is used whole, however many pieces the parser delivers it in.
TEST_F(ParticipantDocuments, EntitiesAndCharacterReferencesStayInTheirValue) {
  const std::string doc =
      "<extentinfo><user><commonName>A&amp;B &#x5C71;</commonName><gender>&#49;</gender>"
      "<extension>C&lt;1&gt;</extension><customid/></user>"
      "<extentuser><userid>V&amp;1</userid><commonName>山田&amp;一郎</commonName>"
      "<gender>&#50;</gender><extension>L&amp;9</extension><customid/></extentuser></extentinfo>";
  ASSERT_TRUE(readIntoSession(doc, state).ended);
  const auto s = session();
  EXPECT_EQ(s.MYNAME, "A&B 山");
  EXPECT_EQ(s.MYGENDER, "1");
  EXPECT_EQ(s.SELFCNO, "C<1>");
  EXPECT_EQ(s.LINKID, "V&1");
  EXPECT_EQ(s.LINKNAME, "山田&一郎");
  EXPECT_EQ(s.LINKGENDER, "2");
  EXPECT_EQ(s.LINKNO, "L&9");
}

// An empty element still counts and still closes its block: the values after it keep their places.
TEST_F(ParticipantDocuments, EmptyElementsKeepTheirPlace) {
  const std::string doc =
      "<extentinfo><user><commonName>本人</commonName><extension></extension>"
      "<extension>mail@example.jp</extension><customid/></user>"
      "<extentuser><userid>V-7</userid><commonName/><gender></gender><extension>C7</extension>"
      "<extension/><customid></customid></extentuser>"
      "<extentuser><userid>V-8</userid><extension>C8</extension><customid/></extentuser></extentinfo>";
  ASSERT_TRUE(readIntoSession(doc, state).ended);
  const auto s = session();
  EXPECT_EQ(s.SELFCNO, std::nullopt);  // the first extension holds the cohort number: none here
  EXPECT_EQ(s.MYNAME, "本人");
  EXPECT_EQ(s.LINKID, "V-7,V-8");
  EXPECT_EQ(s.LINKNAME, "");
  EXPECT_EQ(s.LINKNO, "C7,C8");
  EXPECT_EQ(state.xmlcount, 0);
}

// Declarations that come with a reply are never honoured: nothing is expanded, loaded or kept
// (the ASan build checks that nothing leaks).
TEST_F(ParticipantDocuments, DocumentTypeDeclarationsAreNotHonoured) {
  const std::string body = "<userinfo><user><commonName>&e;</commonName></user></userinfo>";
  const std::vector<std::string> refused{
      "<!DOCTYPE u [<!ENTITY e \"x\">]>" + body,
      "<!DOCTYPE u [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>" + body,
      "<!DOCTYPE u SYSTEM \"file:///nonexistent.dtd\" [<!ENTITY e \"x\">]>" + body,
      "<!DOCTYPE u [<!ENTITY % p \"<!ENTITY e 'x'>\"> %p;]>" + body,
      "<!DOCTYPE u [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY e \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>" + body,
      "<!DOCTYPE u [<!ENTITY e \"x\">",  // malformed: the declaration never ends
  };
  for (const auto& doc : refused) {
    SessionState::shared().reset();
    XmlDelegateState fresh;
    const auto outcome = readIntoSession(doc, fresh);
    EXPECT_FALSE(outcome.ended) << doc;
    EXPECT_TRUE(outcome.error) << doc;
    EXPECT_EQ(session().MYNAME, std::nullopt) << doc;
  }
  // A declaration the document does not rely on changes nothing.
  SessionState::shared().reset();
  XmlDelegateState fresh;
  const auto outcome = readIntoSession(
      "<!DOCTYPE userinfo [<!ENTITY e \"x\"><!ATTLIST user kind CDATA \"self\">]>"
      "<userinfo><user><commonName>名前 &amp; &#x41;</commonName></user></userinfo>",
      fresh);
  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ(session().MYNAME, "名前 & A");
}

TEST_F(ParticipantDocuments, AnEmptyFirstExtensionLeavesTheCohortNumberAbsent) {
  // The first extension holds the cohort number; the second one is not taken in its place.
  const std::string doc =
      "<userinfo>\n  <user>\n    <extension></extension>\n    <extension>C7</extension>\n"
      "    <customid>x</customid>\n  </user>\n</userinfo>";
  ASSERT_TRUE(readIntoSession(doc, state).ended);
  EXPECT_EQ(session().SELFCNO, std::nullopt);
}

TEST_F(ParticipantDocuments, StateCarriesOverBetweenDocuments) {
  // A block left open by the first document (no customid) keeps counting in the second.
  const std::string first = "<userinfo>\n  <user>\n    <extension>C1</extension>\n  </user>\n</userinfo>";
  ASSERT_TRUE(readIntoSession(first, state).ended);
  EXPECT_EQ(state.xmlcount, 1);
  const std::string second =
      extentDoc("  <extentuser>\n    <extension>C5</extension>\n    <customid>c</customid>\n  </extentuser>\n");
  ASSERT_TRUE(readIntoSession(second, state).ended);
  EXPECT_EQ(session().LINKNO, "");  // xmlcount was not 0 at the linked person's first extension
}

TEST_F(ParticipantDocuments, NoLinkedPersonsLeavesTheListsButEmptiesLinkNo) {
  SessionState::shared().update([](SessionValues& v) {
    v.LINKID = "L1";
    v.LINKNAME = "N1";
    v.LINKNO = "C1";
  });
  ASSERT_TRUE(readIntoSession(extentDoc(""), state).ended);
  const auto s = session();
  EXPECT_EQ(s.LINKID, "L1");
  EXPECT_EQ(s.LINKNAME, "N1");
  EXPECT_EQ(s.LINKNO, "");
}

TEST_F(ParticipantDocuments, ParseErrorsAreReportedAndKeepWhatWasRead) {
  const std::vector<std::string> damaged{
      "",
      "not xml at all",
      "<userinfo>\n  <user>\n    <commonName>途中</commonName>\n    <gender>1</gender>\n",  // truncated
      "<userinfo>\n  <user>\n    <commonName>途中</commonName>\n  </usr>\n</userinfo>",
      "<userinfo><user><commonName>a&undefined;</commonName></user></userinfo>",
  };
  for (const auto& doc : damaged) {
    SessionState::shared().reset();
    XmlDelegateState fresh;
    test::LogCapture log;
    const auto outcome = readIntoSession(doc, fresh);
    EXPECT_FALSE(outcome.ended) << doc;
    ASSERT_TRUE(outcome.error) << doc;
    EXPECT_TRUE(log.contains("エラー:" + *outcome.error)) << log.joined();
    EXPECT_FALSE(log.contains("XMLチェック終了")) << doc;
  }
  SessionState::shared().reset();
  XmlDelegateState fresh;
  readIntoSession(damaged[2], fresh);
  EXPECT_EQ(session().MYNAME, "途中");
}

TEST_F(ParticipantDocuments, CdataSectionsAndAttributesAreIgnored) {
  const std::string doc =
      "<userinfo>\n  <user kind=\"self\">\n    <commonName><![CDATA[名前]]></commonName>\n"
      "    <gender sex=\"1\"></gender>\n  </user>\n</userinfo>";
  ASSERT_TRUE(readIntoSession(doc, state).ended);
  EXPECT_EQ(session().MYNAME, std::nullopt);
  EXPECT_EQ(session().MYGENDER, std::nullopt);
}

TEST_F(ParticipantDocuments, UserIdLineShowsTheFlags) {
  test::LogCapture log;
  state.isext = 1;
  readIntoSession("<extentinfo>\n  <extentuser>\n    <userid>V-9</userid>\n  </extentuser>\n</extentinfo>", state);
  EXPECT_TRUE(log.contains("V-9:1:0"));
  EXPECT_EQ(session().LINKID, "V-9");
}

}  // namespace
}  // namespace dodar
