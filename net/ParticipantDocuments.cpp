#include "net/ParticipantDocuments.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <memory>
#include <utility>

#include "app/CHandle.h"
#include "app/Log.h"

namespace dodar {
namespace {

using XmlParserContext = CHandle<xmlParserCtxt, xmlFreeParserCtxt>;

std::string removeAll(std::string text, char c) {
  std::erase(text, c);
  return text;
}
std::string withoutSpacesThenNewlines(const std::string& s) { return removeAll(removeAll(s, ' '), '\n'); }
std::string withoutNewlinesThenSpaces(const std::string& s) { return removeAll(removeAll(s, '\n'), ' '); }

void appendEntry(OptText& list, const std::string& value) {
  std::string out = list.value_or("");
  if (!out.empty()) out += ",";
  out += value;
  list = std::move(out);
}

struct Delegate {
  XmlDelegateState& state;
  std::optional<std::string> error;
  bool ended = false;

  void startDocument() {
    SessionState::shared().update([](SessionValues& v) { v.LINKNO = ""; });
  }

  void startElement(const char* localname) { state.check_element = localname ? localname : ""; }

  void characters(const std::string& s) {
    if (s == "\n") return;
    const std::string& element = state.check_element;
    if (element == "user") {
      state.isext = 0;
    } else if (element == "extentuser") {
      state.isext = 1;
      state.throwflg = 0;
    } else if (element == "userid") {
      if (state.isext != 0 && state.isextent == 0) {
        log(s, ":", std::to_string(state.isext), ":", std::to_string(state.throwflg));
        const bool self = SessionState::shared().read([&](const SessionValues& v) { return v.VEMRAID == s; });
        if (self) {
          state.throwflg = 1;
        } else if (!withoutSpacesThenNewlines(s).empty()) {
          SessionState::shared().update([&](SessionValues& v) { appendEntry(v.LINKID, s); });
        }
      }
    } else if (element == "commonName") {
      if (withoutNewlinesThenSpaces(s).empty()) return;
      if (state.isext == 0) {
        SessionState::shared().update([&](SessionValues& v) { v.MYNAME = s; });
      } else if (state.throwflg == 0) {
        const std::string entry = removeAll(s, '\n');
        SessionState::shared().update([&](SessionValues& v) { appendEntry(v.LINKNAME, entry); });
      }
    } else if (element == "gender") {
      const std::string stripped = withoutSpacesThenNewlines(s);
      if (stripped.empty()) return;
      if (state.isext == 0) {
        SessionState::shared().update([&](SessionValues& v) { v.MYGENDER = s; });
      } else if (state.throwflg == 0) {
        SessionState::shared().update([&](SessionValues& v) { appendEntry(v.LINKGENDER, stripped); });
      }
    } else if (element == "extension") {
      const std::string stripped = withoutSpacesThenNewlines(s);
      const bool first = state.xmlcount.value_or(0) == 0;
      if (state.isext == 0) {
        if (first && !stripped.empty()) SessionState::shared().update([&](SessionValues& v) { v.SELFCNO = stripped; });
        state.xmlcount = state.xmlcount.value_or(0) + 1;
      } else if (state.throwflg == 0) {
        if (first && !stripped.empty()) {
          SessionState::shared().update([&](SessionValues& v) {
            if (v.SELFCNO != s) appendEntry(v.LINKNO, s);
          });
        }
        state.xmlcount = state.xmlcount.value_or(0) + 1;
      }
    } else if (element == "customid") {
      state.xmlcount = 0;
      state.isext = 0;
      state.throwflg = 0;
    }
  }

  void endDocument() {
    // After an error the platform parser ends without reporting the document's end.
    if (error) return;
    ended = true;
    logLine("XMLチェック終了");
  }

  void failed(const xmlError* e) {
    if (error || !e || e->level < XML_ERR_ERROR) return;
    std::string message = e->message ? e->message : "XML parse error";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    error = message;
    log("エラー:", message);
  }
};

Delegate& delegateOf(void* ctx) {
  auto* parser = static_cast<xmlParserCtxtPtr>(ctx);
  return *static_cast<Delegate*>(parser->_private);
}

xmlSAXHandler makeHandler() {
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startDocument = [](void* ctx) { delegateOf(ctx).startDocument(); };
  sax.endDocument = [](void* ctx) { delegateOf(ctx).endDocument(); };
  sax.startElementNs = [](void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**, int,
                          int, const xmlChar**) {
    delegateOf(ctx).startElement(reinterpret_cast<const char*>(localname));
  };
  // Blank runs between elements come through characters() too, as with the platform parser.
  sax.characters = [](void* ctx, const xmlChar* ch, int len) {
    delegateOf(ctx).characters(std::string(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
  };
  sax.ignorableWhitespace = sax.characters;
  // The screen's delegate never took CDATA sections; without this libxml2 would pass them to
  // characters().
  sax.cdataBlock = [](void*, const xmlChar*, int) {};
  sax.serror = [](void* userData, xmlErrorPtr error) { delegateOf(userData).failed(error); };
  return sax;
}

}  // namespace

XmlDocumentOutcome parseParticipantDocument(std::string_view xml, XmlDelegateState& state) {
  Delegate delegate{state, std::nullopt, false};
  if (xml.size() > static_cast<std::size_t>(INT_MAX)) {
    delegate.error = "document too large";
    log("エラー:", *delegate.error);
    return {false, delegate.error};
  }
  xmlSAXHandler sax = makeHandler();
  // The context is passed to the callbacks (user data = the context itself, delegate in _private).
  XmlParserContext parser(xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr));
  if (!parser.get()) {
    delegate.error = "the XML parser could not be created";
    log("エラー:", *delegate.error);
    return {false, delegate.error};
  }
  parser.get()->_private = &delegate;
  parser.get()->userData = parser.get();
  // No network, no external DTD, no entity substitution: these documents come from a reply.
  xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET);
  xmlParseChunk(parser.get(), xml.data(), static_cast<int>(xml.size()), 1);
  if (!delegate.error && !parser.get()->wellFormed) {
    delegate.error = "the document is not well-formed";
    log("エラー:", *delegate.error);
  }
  if (delegate.error) delegate.ended = false;
  return {delegate.ended, delegate.error};
}

}  // namespace dodar
