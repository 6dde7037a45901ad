#include "net/ParticipantDocuments.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <memory>
#include <utility>

#include "core/CHandle.h"
#include "core/Log.h"

namespace dodar {
namespace {

// libxml2 builds a document of its own for entity declarations even when only SAX callbacks are
// set, and the parser context does not free it.
void freeParserContext(xmlParserCtxt* parser) {
  if (parser->myDoc != nullptr) xmlFreeDoc(parser->myDoc);
  parser->myDoc = nullptr;
  xmlFreeParserCtxt(parser);
}

using XmlParserContext = CHandle<xmlParserCtxt, freeParserContext>;

std::string removeAll(std::string text, char c) {
  std::erase(text, c);
  return text;
}
std::string withoutSpacesThenNewlines(const std::string& s) {
  return removeAll(removeAll(s, ' '), '\n');
}
std::string withoutNewlinesThenSpaces(const std::string& s) {
  return removeAll(removeAll(s, '\n'), ' ');
}

void appendEntry(OptText& list, const std::string& value) {
  std::string out = list.value_or("");
  if (!out.empty()) out += ",";
  out += value;
  list = std::move(out);
}

// The delegate decides on whole elements: a block switches between the participant and a linked
// person where its element starts, and an element's text is used once, gathered from all the
// pieces the parser delivers (entities and character references arrive as pieces of their own).
// Whitespace between elements belongs to no element, so compact and indented documents read alike.
struct Delegate {
  Delegate(XmlDelegateState& s, SessionValues& v) : state(s), values(v) {}

  XmlDelegateState& state;
  SessionValues& values;
  std::optional<std::string> error;
  bool ended = false;
  std::string text;     // text of the element being read
  bool inLeaf = false;  // an element has started and no other has started or ended since

  void startDocument() { values.LINKNO = ""; }

  void startElement(const char* localname) {
    state.check_element = localname ? localname : "";
    text.clear();
    inLeaf = true;
    const std::string& element = state.check_element;
    if (element == "user") {
      state.isext = 0;
    } else if (element == "extentuser") {
      state.isext = 1;
      state.throwflg = 0;
    } else if (element == "customid") {
      state.xmlcount = 0;
      state.isext = 0;
      state.throwflg = 0;
    }
  }

  void characters(const char* piece, std::size_t length) {
    if (inLeaf) text.append(piece, length);
  }

  // Only an element without child elements has a value; a block's own text is layout.
  void endElement() {
    if (!inLeaf) return;
    inLeaf = false;
    elementText(state.check_element, text);
  }

  void elementText(const std::string& element, const std::string& s) {
    if (element == "userid") {
      if (state.isext != 0 && state.isextent == 0) {
        log(s, ":", std::to_string(state.isext), ":", std::to_string(state.throwflg));
        const bool self = values.VEMRAID == s;
        if (self) {
          state.throwflg = 1;
        } else if (!withoutSpacesThenNewlines(s).empty()) {
          appendEntry(values.LINKID, s);
        }
      }
    } else if (element == "commonName") {
      if (withoutNewlinesThenSpaces(s).empty()) return;
      if (state.isext == 0) {
        values.MYNAME = s;
      } else if (state.throwflg == 0) {
        const std::string entry = removeAll(s, '\n');
        appendEntry(values.LINKNAME, entry);
      }
    } else if (element == "gender") {
      const std::string stripped = withoutSpacesThenNewlines(s);
      if (stripped.empty()) return;
      if (state.isext == 0) {
        values.MYGENDER = s;
      } else if (state.throwflg == 0) {
        appendEntry(values.LINKGENDER, stripped);
      }
    } else if (element == "extension") {
      // Every extension element counts, an empty one too: the first one holds the cohort number.
      const std::string stripped = withoutSpacesThenNewlines(s);
      const bool first = state.xmlcount.value_or(0) == 0;
      if (state.isext == 0) {
        if (first && !stripped.empty()) values.SELFCNO = stripped;
        state.xmlcount = state.xmlcount.value_or(0) + 1;
      } else if (state.throwflg == 0) {
        if (first && !stripped.empty()) {
          if (values.SELFCNO != s) appendEntry(values.LINKNO, s);
        }
        state.xmlcount = state.xmlcount.value_or(0) + 1;
      }
    }
  }

  void endDocument() {
    // After an error the platform parser ends without reporting the document's end.
    if (error) return;
    ended = true;
    logLine("XMLチェック終了");
  }

  void fail(std::string message) {
    if (error) return;
    error = std::move(message);
    log("エラー:", *error);
  }

  void failed(const xmlError* e) {
    if (error || !e || e->level < XML_ERR_ERROR) return;
    std::string message = e->message ? e->message : "XML parse error";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    fail(std::move(message));
  }
};

Delegate& delegateOf(void* userData) {
  return *static_cast<Delegate*>(userData);
}

xmlSAXHandler makeHandler() {
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startDocument = [](void* ctx) { delegateOf(ctx).startDocument(); };
  sax.endDocument = [](void* ctx) { delegateOf(ctx).endDocument(); };
  sax.startElementNs = [](void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                          const xmlChar**) { delegateOf(ctx).startElement(reinterpret_cast<const char*>(localname)); };
  sax.endElementNs = [](void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { delegateOf(ctx).endElement(); };
  sax.characters = [](void* ctx, const xmlChar* ch, int len) {
    delegateOf(ctx).characters(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
  };
  sax.ignorableWhitespace = sax.characters;
  // The screen's delegate never took CDATA sections; without this libxml2 would pass them to
  // characters().
  sax.cdataBlock = [](void*, const xmlChar*, int) {};
  // A reply's document type declaration is not honoured: of the entities only the predefined ones
  // (which libxml2 resolves before asking) and character references stand. Any other reference is
  // a fault of the document, also where libxml2 would only warn (a document with an external subset).
  sax.getEntity = [](void*, const xmlChar*) -> xmlEntityPtr { return nullptr; };
  sax.reference = [](void* ctx, const xmlChar* name) {
    delegateOf(ctx).fail(std::string("Entity '") + reinterpret_cast<const char*>(name) + "' not defined");
  };
  sax.serror = [](void* userData, xmlErrorPtr error) { delegateOf(userData).failed(error); };
  return sax;
}

}  // namespace

XmlDocumentOutcome parseParticipantDocument(std::string_view xml, XmlDelegateState& state, SessionValues& values) {
  Delegate delegate(state, values);
  if (xml.size() > static_cast<std::size_t>(INT_MAX)) {
    delegate.fail("document too large");
    return {false, delegate.error};
  }
  xmlSAXHandler sax = makeHandler();
  // The callbacks get the delegate, not the context: with the context as user data libxml2 would
  // look entities up in the declarations the document brought along.
  XmlParserContext parser(xmlCreatePushParserCtxt(&sax, &delegate, nullptr, 0, nullptr));
  if (!parser) {
    delegate.fail("the XML parser could not be created");
    return {false, delegate.error};
  }
  // No network, no external DTD, no entity substitution: these documents come from a reply.
  xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET);
  xmlParseChunk(parser.get(), xml.data(), static_cast<int>(xml.size()), 1);
  if (!delegate.error && !parser->wellFormed) delegate.fail("the document is not well-formed");
  if (delegate.error) delegate.ended = false;
  return {delegate.ended, delegate.error};
}

}  // namespace dodar
