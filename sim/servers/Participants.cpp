/*
 * Reads the fixture participants from JSON and writes the two XML documents of the authentication
 * confirmation. participantsFromJson requires id, cn, hash, vemraid and self; every other field
 * falls back to the Participant member's initial value. Both XML writers share appendBlock and
 * differ only in which items a block carries. The participant is written twice, as `user` and as
 * the first `extentuser`, followed by one block per link.
 */
#include "sim/servers/Participants.h"

namespace dodar::sim {
namespace {

PersonBlock blockFromJson(const nlohmann::json& j) {
  PersonBlock b;
  // A missing key gives an empty string; a key present with another JSON type makes value throw.
  b.userid = j.value("userid", "");
  b.commonName = j.value("commonName", "");
  b.gender = j.value("gender", "");
  b.extensions = j.value("extensions", std::vector<std::string>{});
  b.customid = j.value("customid", "");
  return b;
}


enum class Items { Identity, Extensions };

// One block, indented with newlines as the servers write them.
void appendBlock(std::string& xml, const char* element, const PersonBlock& b, Items items) {
  // Two-space indentation for the element, four for its items.
  xml += "  <" + std::string(element) + ">\n";
  xml += "    <userid>" + escapeMarkup(b.userid) + "</userid>\n";
  if (items == Items::Identity) {
    xml += "    <commonName>" + escapeMarkup(b.commonName) + "</commonName>\n";
    xml += "    <gender>" + escapeMarkup(b.gender) + "</gender>\n";
  } else {
    // Each extension is its own element; a block with no extensions gets none.
    for (const auto& e : b.extensions) xml += "    <extension>" + escapeMarkup(e) + "</extension>\n";
  }
  xml += "    <customid>" + escapeMarkup(b.customid) + "</customid>\n";
  xml += "  </" + std::string(element) + ">\n";
}

}  // namespace

const std::string& Participant::cohortNo() const {
  static const std::string none;
  // The cohort number is the first extension of the participant's own block; without extensions, a
  // reference to a static empty string is returned.
  return self.extensions.empty() ? none : self.extensions.front();
}

std::vector<Participant> participantsFromJson(const nlohmann::json& doc) {
  std::vector<Participant> out;
  for (const auto& j : doc.at("participants")) {
    Participant p;
    p.id = j.at("id").get<std::string>();
    p.cn = j.at("cn").get<std::string>();
    p.hash = j.at("hash").get<std::string>();
    p.vemraid = j.at("vemraid").get<std::string>();
    // Passing the member itself as the default keeps the struct's initial value when the key is
    // absent.
    p.uploadResult = j.value("upload_result", p.uploadResult);
    p.confirmResult = j.value("confirm_result", p.confirmResult);
    p.registered = j.value("registered", p.registered);
    p.registError = j.value("regist_error", p.registError);
    p.idFlg = j.value("id_flg", p.idFlg);
    p.termsResult = j.value("terms_result", p.termsResult);
    p.termsError = j.value("terms_error", p.termsError);
    p.boshiLinked = j.value("boshi_linked", p.boshiLinked);
    p.registResult = j.value("regist_result", p.registResult);
    p.registUserId = j.value("regist_user_id", p.registUserId);
    p.registHash = j.value("regist_hash", p.registHash);
    p.self = blockFromJson(j.at("self"));
    // The participant's own userid is always the vemraid, whatever the `self` object gave.
    p.self.userid = p.vemraid;
    for (const auto& l : j.value("links", nlohmann::json::array())) p.links.push_back(blockFromJson(l));
    out.push_back(std::move(p));
  }
  return out;
}

std::string personalInfoXml(const Participant& p) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<personalinfo>\n";
  appendBlock(xml, "user", p.self, Items::Identity);
  appendBlock(xml, "extentuser", p.self, Items::Identity);
  for (const auto& l : p.links) appendBlock(xml, "extentuser", l, Items::Identity);
  xml += "</personalinfo>\n";
  return xml;
}

std::string extentInfoXml(const Participant& p) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<extentinfo>\n";
  appendBlock(xml, "user", p.self, Items::Extensions);
  appendBlock(xml, "extentuser", p.self, Items::Extensions);
  for (const auto& l : p.links) appendBlock(xml, "extentuser", l, Items::Extensions);
  xml += "</extentinfo>\n";
  return xml;
}


std::string escapeMarkup(std::string_view text) {
  std::string out;
  // Single quotes and all other characters pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace dodar::sim
