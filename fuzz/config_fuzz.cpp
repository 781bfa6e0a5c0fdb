// Fuzzes the decoding of the configuration file. RapidJSON serves as the
// oracle: on inputs it reads correctly it must agree with our reader on
// whether the text is JSON at all, and a second, tree-walking decoder of the
// reading rules built on its tree must agree on the decoded records or on
// the presence of a type error. Inputs where RapidJSON is known to be wrong
// are left out of the comparison (not out of the run):
//  - NUL bytes (it stops reading there),
//  - bytes that are not UTF-8 (we pass them through; it is not asked),
//  - numbers too large for a double (it refuses 1e400 and long integers),
//  - surrogate escapes without their partner (it refuses or mis-encodes them).
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "internal/config.h"
#include "platform/json.h"

namespace haltwatch::fuzz {
namespace {

struct Node {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;               // a string's decoded value, a number's or a boolean's text
  std::vector<std::string> keys;  // an object's keys; its values are in items
  std::vector<Node> items;
};

// Builds a Node tree from RapidJSON's events; numbers arrive as their text.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  Node root;
  bool strings_are_utf8 = true;  // false when an escape made a lone surrogate

  bool Null() { return Add(Node{}); }
  bool Bool(bool b) { return Add(Node{Node::kBool, b ? "true" : "false", {}, {}}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Add(Node{Node::kNumber, std::string(s, n), {}, {}});
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    std::string v(s, n);
    strings_are_utf8 = strings_are_utf8 && IsValidUtf8(v);
    return Add(Node{Node::kString, std::move(v), {}, {}});
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    pending_key_.assign(s, n);
    strings_are_utf8 = strings_are_utf8 && IsValidUtf8(pending_key_);
    return true;
  }
  bool StartObject() { return Open(Node::kObject); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Node::kArray); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  Node* Place(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* parent = stack_.back();
    if (parent->kind == Node::kObject) parent->keys.push_back(pending_key_);
    parent->items.push_back(std::move(n));
    return &parent->items.back();
  }
  bool Add(Node n) {
    Place(std::move(n));
    return true;
  }
  bool Open(Node::Kind kind) {
    Node n;
    n.kind = kind;
    stack_.push_back(Place(std::move(n)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }
  // Pointers into vectors stay valid: a container only grows while it is
  // the innermost open one, and then nothing below it is on the stack.
  std::vector<Node*> stack_;
  std::string pending_key_;
};

// A key matches a field ignoring case: ASCII letters, plus U+017F for s and
// U+212A for k. `field` is in lower case.
bool KeyMatches(std::string_view key, std::string_view field) {
  std::string folded;
  for (size_t i = 0; i < key.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(key, i, &cp);
    if (n == 0) return false;
    if (cp >= 'A' && cp <= 'Z') {
      folded += static_cast<char>(cp + 32);
    } else if (cp == 0x17F) {
      folded += 's';
    } else if (cp == 0x212A) {
      folded += 'k';
    } else {
      folded.append(key.substr(i, n));
    }
    i += n;
  }
  return folded == field;
}

// What the options raw text must look like for a value of this kind: the
// exact text for scalars we know the text of, the first byte otherwise.
struct RawExpect {
  bool present = false;
  Node::Kind kind = Node::kNull;
  std::string text;
};

struct ActionExpect {
  std::string type;
  RawExpect options;
  int64_t stage = 0;
};

struct EntryExpect {
  std::string name, type;
  RawExpect options;
  std::vector<ActionExpect> actions;
};

class Oracle {
 public:
  bool type_error = false;

  std::vector<EntryExpect> Decode(const Node& root) {
    std::vector<EntryExpect> entries;
    if (root.kind == Node::kNull) return entries;
    if (root.kind != Node::kArray) {
      type_error = true;
      return entries;
    }
    for (const Node& item : root.items) {
      entries.emplace_back();
      if (item.kind == Node::kObject) {
        DecodeEntry(item, &entries.back());
      } else if (item.kind != Node::kNull) {
        type_error = true;
      }
    }
    return entries;
  }

 private:
  void Text(const Node& v, std::string* out) {
    if (v.kind == Node::kString) {
      *out = v.text;
    } else if (v.kind != Node::kNull) {
      type_error = true;
    }
  }
  static void Raw(const Node& v, RawExpect* out) {
    out->present = true;
    out->kind = v.kind;
    out->text = v.kind == Node::kNull ? "null" : v.text;
  }
  void Stage(const Node& v, int64_t* out) {
    if (v.kind == Node::kNull) return;
    if (v.kind != Node::kNumber || v.text.find_first_of(".eE") != std::string::npos) {
      type_error = true;
      return;
    }
    int64_t n = 0;
    const char* end = v.text.data() + v.text.size();
    auto [ptr, ec] = std::from_chars(v.text.data(), end, n);
    if (ec != std::errc() || ptr != end) {
      type_error = true;
      return;
    }
    *out = n;
  }
  void DecodeAction(const Node& obj, ActionExpect* a) {
    for (size_t i = 0; i < obj.keys.size(); ++i) {
      const std::string& key = obj.keys[i];
      const Node& v = obj.items[i];
      if (KeyMatches(key, "type")) {
        Text(v, &a->type);
      } else if (KeyMatches(key, "options")) {
        Raw(v, &a->options);
      } else if (KeyMatches(key, "stage")) {
        Stage(v, &a->stage);
      }
    }
  }
  void DecodeEntry(const Node& obj, EntryExpect* e) {
    for (size_t i = 0; i < obj.keys.size(); ++i) {
      const std::string& key = obj.keys[i];
      const Node& v = obj.items[i];
      if (KeyMatches(key, "name")) {
        Text(v, &e->name);
      } else if (KeyMatches(key, "type")) {
        Text(v, &e->type);
      } else if (KeyMatches(key, "options")) {
        Raw(v, &e->options);
      } else if (KeyMatches(key, "actions")) {
        e->actions.clear();
        if (v.kind == Node::kNull) continue;
        if (v.kind != Node::kArray) {
          type_error = true;
          continue;
        }
        for (const Node& item : v.items) {
          e->actions.emplace_back();
          if (item.kind == Node::kObject) {
            DecodeAction(item, &e->actions.back());
          } else if (item.kind != Node::kNull) {
            type_error = true;
          }
        }
      }
    }
  }
};

void CheckRaw(const RawExpect& want, const std::string& got, const std::string& shown) {
  if (!want.present) {
    FUZZ_CHECK(got.empty(), shown + " options " + Escape(got));
    return;
  }
  FUZZ_CHECK(!got.empty(), shown);
  switch (want.kind) {
    case Node::kNull:
    case Node::kBool:
    case Node::kNumber:
      FUZZ_CHECK(got == want.text, shown + " options " + Escape(got));
      break;
    case Node::kString:
      FUZZ_CHECK(got.front() == '"' && got.back() == '"', shown + " options " + Escape(got));
      break;
    case Node::kArray:
      FUZZ_CHECK(got.front() == '[' && got.back() == ']', shown + " options " + Escape(got));
      break;
    case Node::kObject:
      FUZZ_CHECK(got.front() == '{' && got.back() == '}', shown + " options " + Escape(got));
      break;
  }
}

// Raw text is the exact bytes of the value: found in the input as it is, no
// surrounding blanks, and JSON by itself.
void CheckRawText(const std::string& raw, std::string_view input, const std::string& shown) {
  if (raw.empty()) return;
  FUZZ_CHECK(input.find(raw) != std::string_view::npos, shown + " options " + Escape(raw));
  FUZZ_CHECK(std::string_view(" \t\r\n").find(raw.front()) == std::string_view::npos &&
                 std::string_view(" \t\r\n").find(raw.back()) == std::string_view::npos,
             shown + " options " + Escape(raw));
  platform::Error alone = platform::DecodeObject(raw, {});
  FUZZ_CHECK(!alone || alone.message().rfind("type error at $", 0) == 0,
             shown + " options " + Escape(raw) + ": " + alone.message());
}

}  // namespace
}  // namespace haltwatch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace haltwatch;
  using fuzz::Escape;
  std::string input(reinterpret_cast<const char*>(data), size);
  const std::string shown = Escape(input);
  auto got = config::DecodeConfig(input);
  bool syntax_error = false;
  if (!got.ok()) {
    const std::string& m = got.error().message();
    FUZZ_CHECK(!m.empty() && m.find('\n') == std::string::npos, shown + ": " + m);
    syntax_error = m.rfind("syntax error at line ", 0) == 0;
    FUZZ_CHECK(syntax_error || m.rfind("type error at $", 0) == 0, shown + ": " + m);
  } else {
    for (const auto& entry : got.value()) {
      fuzz::CheckRawText(entry.Options, input, shown);
      for (const auto& action : entry.Actions) fuzz::CheckRawText(action.Options, input, shown);
    }
  }

  if (input.find('\0') != std::string::npos || !fuzz::IsValidUtf8(input)) return 0;
  rapidjson::MemoryStream stream(input.data(), input.size());
  fuzz::TreeBuilder tree;
  rapidjson::Reader reader;
  rapidjson::ParseResult parsed =
      reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(stream,
                                                                                           tree);
  if (parsed.Code() == rapidjson::kParseErrorNumberTooBig ||
      parsed.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid) {
    return 0;
  }
  FUZZ_CHECK(parsed.IsError() == syntax_error,
             shown + ": ours " + (got.ok() ? "ok" : got.error().message()) + ", RapidJSON " +
                 (parsed.IsError() ? rapidjson::GetParseError_En(parsed.Code()) : "ok") +
                 " at offset " + std::to_string(parsed.Offset()));
  if (parsed.IsError() || !tree.strings_are_utf8) return 0;

  fuzz::Oracle oracle;
  std::vector<fuzz::EntryExpect> want = oracle.Decode(tree.root);
  if (oracle.type_error) {
    FUZZ_CHECK(!got.ok(), shown + ": decoded despite a type error");
    return 0;
  }
  FUZZ_CHECK(got.ok(), shown + ": " + got.error().message());
  const auto& entries = got.value();
  FUZZ_CHECK(entries.size() == want.size(), shown);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string at = shown + " entry " + std::to_string(i);
    FUZZ_CHECK(entries[i].Name == want[i].name, at + " name " + Escape(entries[i].Name));
    FUZZ_CHECK(entries[i].Type == want[i].type, at + " type " + Escape(entries[i].Type));
    fuzz::CheckRaw(want[i].options, entries[i].Options, at);
    FUZZ_CHECK(entries[i].Actions.size() == want[i].actions.size(), at);
    for (size_t k = 0; k < entries[i].Actions.size(); ++k) {
      const auto& a = entries[i].Actions[k];
      const auto& w = want[i].actions[k];
      const std::string here = at + " action " + std::to_string(k);
      FUZZ_CHECK(a.Type == w.type, here + " type " + Escape(a.Type));
      FUZZ_CHECK(a.Stage == w.stage, here + " stage " + std::to_string(a.Stage));
      fuzz::CheckRaw(w.options, a.Options, here);
    }
  }
  return 0;
}
