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

class ParticipantDocuments : public test::ServicesFixture {
 protected:
  SessionValues session() const { return SessionState::shared().snapshot(); }
  XmlDelegateState state;
};

TEST_F(ParticipantDocuments, PersonalDocumentFillsTheParticipant) {
  SessionState::shared().update([](SessionValues& v) { v.LINKNO = "from launch"; });
  test::LogCapture log;
  const auto outcome = parseParticipantDocument(kPersonal, state);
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
  ASSERT_TRUE(parseParticipantDocument(doc, state).ended);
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
  ASSERT_TRUE(parseParticipantDocument(extentDoc(linked("V-SELF", "本人", "2", "C1")), state).ended);
  const auto s = session();
  // With userid ignored nothing marks the block as the participant's: everything is appended.
  EXPECT_EQ(s.LINKID, "");
  EXPECT_EQ(s.LINKNAME, "本人");
  EXPECT_EQ(s.LINKNO, "C1");
}

TEST_F(ParticipantDocuments, ExactlyNewlinePiecesAreIgnored) {
  // Without indentation the text after <extentuser> is exactly "\n": it is skipped, so the block
  // never switches to linked-person mode and its values land on the participant.
  const std::string doc =
      "<extentinfo>\n<extentuser>\n<userid>V-1</userid>\n<commonName>名前</commonName>\n"
      "<extension>C9</extension>\n<customid>c</customid>\n</extentuser>\n</extentinfo>";
  ASSERT_TRUE(parseParticipantDocument(doc, state).ended);
  const auto s = session();
  EXPECT_EQ(s.LINKID, "");
  EXPECT_EQ(s.LINKNAME, "");
  EXPECT_EQ(s.MYNAME, "名前");
  EXPECT_EQ(s.SELFCNO, "C9");
}

TEST_F(ParticipantDocuments, IndentationAfterAnExtensionCountsAsAnExtensionPiece) {
  // "\n    " after </extension> goes to the last started element (extension) and counts, so a
  // leading empty extension makes the real number the second one.
  const std::string doc =
      "<userinfo>\n  <user>\n    <extension></extension>\n    <extension>C7</extension>\n"
      "    <customid>x</customid>\n  </user>\n</userinfo>";
  ASSERT_TRUE(parseParticipantDocument(doc, state).ended);
  EXPECT_EQ(session().SELFCNO, std::nullopt);
}

TEST_F(ParticipantDocuments, StateCarriesOverBetweenDocuments) {
  // A block left open by the first document (no customid) keeps counting in the second.
  const std::string first = "<userinfo>\n  <user>\n    <extension>C1</extension>\n  </user>\n</userinfo>";
  ASSERT_TRUE(parseParticipantDocument(first, state).ended);
  EXPECT_EQ(state.xmlcount, 2);  // "C1" and the indentation piece after it
  const std::string second =
      extentDoc("  <extentuser>\n    <extension>C5</extension>\n    <customid>c</customid>\n  </extentuser>\n");
  ASSERT_TRUE(parseParticipantDocument(second, state).ended);
  EXPECT_EQ(session().LINKNO, "");  // xmlcount was not 0 at the linked person's first extension
}

TEST_F(ParticipantDocuments, NoLinkedPersonsLeavesTheListsButEmptiesLinkNo) {
  SessionState::shared().update([](SessionValues& v) {
    v.LINKID = "L1";
    v.LINKNAME = "N1";
    v.LINKNO = "C1";
  });
  ASSERT_TRUE(parseParticipantDocument(extentDoc(""), state).ended);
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
    const auto outcome = parseParticipantDocument(doc, fresh);
    EXPECT_FALSE(outcome.ended) << doc;
    ASSERT_TRUE(outcome.error) << doc;
    EXPECT_TRUE(log.contains("エラー:" + *outcome.error)) << log.joined();
    EXPECT_FALSE(log.contains("XMLチェック終了")) << doc;
  }
  SessionState::shared().reset();
  XmlDelegateState fresh;
  parseParticipantDocument(damaged[2], fresh);
  EXPECT_EQ(session().MYNAME, "途中");
}

TEST_F(ParticipantDocuments, CdataSectionsAndAttributesAreIgnored) {
  const std::string doc =
      "<userinfo>\n  <user kind=\"self\">\n    <commonName><![CDATA[名前]]></commonName>\n"
      "    <gender sex=\"1\"></gender>\n  </user>\n</userinfo>";
  ASSERT_TRUE(parseParticipantDocument(doc, state).ended);
  EXPECT_EQ(session().MYNAME, std::nullopt);
  EXPECT_EQ(session().MYGENDER, std::nullopt);
}

TEST_F(ParticipantDocuments, UserIdLineShowsTheFlags) {
  test::LogCapture log;
  state.isext = 1;
  parseParticipantDocument("<extentinfo>\n  <extentuser>\n    <userid>V-9</userid>\n  </extentuser>\n</extentinfo>", state);
  EXPECT_TRUE(log.contains("V-9:1:0"));
  EXPECT_EQ(session().LINKID, "V-9");
}

}  // namespace
}  // namespace dodar
