#include "veltrane/base/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "veltrane/base/error.h"
#include "veltrane/base/number.h"
#include "veltrane/base/text.h"

namespace veltrane::json {

namespace {

// ---------------------------------------------------------------------------------------------
// Writer

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xf];
}

void write_string(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char byte = static_cast<unsigned char>(s[i]);
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    std::size_t len = 1;
    char32_t cp = text::decode_at(s, i, &len);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (cp < 0x20) {
          append_u_escape(out, cp);
        } else if (!ascii) {
          // Bytes that are not UTF-8 become U+FFFD so the output stays readable as JSON.
          if (cp == 0xfffd && len == 1) {
            out += "\xef\xbf\xbd";
          } else {
            out.append(s.substr(i, len));
          }
        } else if (cp > 0xffff) {
          char32_t v = cp - 0x10000;
          append_u_escape(out, 0xd800 + (v >> 10));
          append_u_escape(out, 0xdc00 + (v & 0x3ff));
        } else {
          append_u_escape(out, cp);
        }
    }
    i += len;
  }
  out += '"';
}

void write_real(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x < 0 ? "-Infinity" : "Infinity";
  } else {
    out += number::shortest_real(x);
  }
}

class Writer {
 public:
  Writer(std::string& out, const DumpOptions& options) : out_(out), options_(options) {}

  void write(const Value& v, int depth) {
    switch (v.type()) {
      case Value::value_t::null:
        out_ += "null";
        break;
      case Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case Value::value_t::number_integer:
        out_ += std::to_string(v.get<std::int64_t>());
        break;
      case Value::value_t::number_unsigned:
        out_ += std::to_string(v.get<std::uint64_t>());
        break;
      case Value::value_t::number_float:
        write_real(out_, v.get<double>());
        break;
      case Value::value_t::string:
        write_string(out_, v.get_ref<const std::string&>(), options_.ensure_ascii);
        break;
      case Value::value_t::array:
        write_array(v, depth);
        break;
      case Value::value_t::object:
        write_object(v, depth);
        break;
      case Value::value_t::binary:
      case Value::value_t::discarded:
        throw TypeError(std::string("Object of type ") + v.type_name() +
                        " is not JSON serializable");
    }
  }

 private:
  // Before an item: a line break and the item's indentation, or nothing on one line.
  void item_start(bool first, int depth) {
    if (!first) out_ += options_.indent >= 0 ? "," : ", ";
    newline(depth);
  }

  void newline(int depth) {
    if (options_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(options_.indent) * depth, ' ');
  }

  void write_array(const Value& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const Value& item : v) {
      item_start(first, depth + 1);
      first = false;
      write(item, depth + 1);
    }
    newline(depth);
    out_ += ']';
  }

  void write_object(const Value& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    const auto& entries = v.get_ref<const Value::object_t&>();
    std::vector<const Value::object_t::value_type*> order;
    order.reserve(entries.size());
    for (const auto& entry : entries) order.push_back(&entry);
    if (options_.sort_keys) {
      // std::string compares bytes as unsigned, which is code-point order for UTF-8.
      std::stable_sort(order.begin(), order.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto* entry : order) {
      item_start(first, depth + 1);
      first = false;
      write_string(out_, entry->first, options_.ensure_ascii);
      out_ += ": ";
      write(entry->second, depth + 1);
    }
    newline(depth);
    out_ += '}';
  }

  std::string& out_;
  const DumpOptions& options_;
};

// ---------------------------------------------------------------------------------------------
// Reader

// Python's decoder gives up at about this depth too; a limit keeps every recursive walk over
// the result (the writer, the text forms) safe.
constexpr std::size_t kMaxDepth = 1000;

// Objects this small are searched in place for a repeated key; larger ones keep an index.
constexpr std::size_t kLinearKeySearch = 16;

std::string describe(rapidjson::ParseErrorCode code, std::size_t offset) {
  std::string message = rapidjson::GetParseError_En(code);
  if (!message.empty() && message.back() == '.') message.pop_back();
  return message + " at offset " + std::to_string(offset);
}

// A read-only RapidJSON stream over a view; the text has no NUL, so '\0' marks the end.
class ViewStream {
 public:
  using Ch = char;
  explicit ViewStream(std::string_view text)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}
  Ch Peek() const { return cur_ == end_ ? '\0' : *cur_; }
  Ch Take() { return cur_ == end_ ? '\0' : *cur_++; }
  std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  const char* begin_;
  const char* cur_;
  const char* end_;
};

// RapidJSON refuses a number whose value or exponent lies beyond the double range, even when it
// hands numbers over as text. Such a text is read again with each valid number token written
// as a stand-in of the same length that RapidJSON takes ("-0e000..."); the builder then reads
// the token itself from the original text at the same offset. Only valid tokens are replaced,
// so no invalid text becomes valid. Returns nullopt when nothing needed replacing.
std::optional<std::string> with_number_stand_ins(std::string_view text) {
  std::string out(text);
  bool replaced = false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '"') {  // skip the string, escapes included
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !digit(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && (digit(text[end]) || text[end] == '-' || text[end] == '+' ||
                       text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
      ++end;
    }
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? over the whole run
    std::size_t k = i;
    if (text[k] == '-') ++k;
    bool valid = k < end && digit(text[k]);
    if (valid) {
      if (text[k] == '0') {
        ++k;
      } else {
        while (k < end && digit(text[k])) ++k;
      }
      if (k < end && text[k] == '.') {
        ++k;
        valid = k < end && digit(text[k]);
        while (k < end && digit(text[k])) ++k;
      }
      if (valid && k < end && (text[k] == 'e' || text[k] == 'E')) {
        ++k;
        if (k < end && (text[k] == '+' || text[k] == '-')) ++k;
        valid = k < end && digit(text[k]);
        while (k < end && digit(text[k])) ++k;
      }
      valid = valid && k == end;
    }
    const std::size_t len = end - i;
    const std::size_t sign = text[i] == '-' ? 1 : 0;
    if (valid && len >= sign + 3) {
      std::size_t at = i + sign;
      out[at++] = '0';
      out[at++] = 'e';
      while (at < end) out[at++] = '0';
      replaced = true;
    }
    i = end;
  }
  if (!replaced) return std::nullopt;
  return out;
}

class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  // `original` is the text as given when the stream reads a copy with number stand-ins.
  explicit Builder(const ViewStream& stream, std::string_view original = {})
      : stream_(stream), original_(original) {}

  bool Null() { return add(Value(nullptr)); }
  bool Bool(bool b) { return add(Value(b)); }
  // Numbers arrive as their text: RapidJSON's own conversion misreads (and can crash on) values
  // beyond the largest double, and it cannot tell "Inf" from "Infinity".
  bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
    if (!original_.empty()) s = original_.data() + (stream_.Tell() - length);
    const std::string_view token(s, length);
    if (token == "NaN") return add(Value(std::numeric_limits<double>::quiet_NaN()));
    if (token == "Infinity") return add(Value(std::numeric_limits<double>::infinity()));
    if (token == "-Infinity") return add(Value(-std::numeric_limits<double>::infinity()));
    if (token.find_first_of("INa") != std::string_view::npos) {
      return fail(rapidjson::kParseErrorValueInvalid);  // "Inf", "-Inf", "-NaN"
    }
    const char* end = s + length;
    if (token.find_first_of(".eE") == std::string_view::npos) {
      std::int64_t i = 0;
      if (auto r = std::from_chars(s, end, i); r.ec == std::errc() && r.ptr == end) {
        return add(Value(i));
      }
      std::uint64_t u = 0;
      if (auto r = std::from_chars(s, end, u); r.ec == std::errc() && r.ptr == end) {
        return add(Value(u));
      }
    }
    auto real = number::parse_real(token);  // overflow gives infinity, underflow zero
    if (!real) return fail(rapidjson::kParseErrorValueInvalid);
    return add(Value(*real));
  }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    if (has_surrogate(s, length)) return fail(rapidjson::kParseErrorStringUnicodeSurrogateInvalid);
    return add(Value(std::string(s, length)));
  }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    if (has_surrogate(s, length)) return fail(rapidjson::kParseErrorStringUnicodeSurrogateInvalid);
    levels_.back().key.assign(s, length);
    return true;
  }
  bool StartObject() { return open(Value::object()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Value& result() { return root_; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  struct Level {
    Value container;
    std::string key;
    std::unordered_map<std::string, std::size_t> index;  // key -> position, for large objects
  };

  // A lone \uDC00-\uDFFF escape comes through as the 3-byte form of a surrogate; the text itself
  // was validated, so nothing else can produce one.
  static bool has_surrogate(const char* s, std::size_t length) {
    for (const char* p = static_cast<const char*>(std::memchr(s, '\xed', length)); p != nullptr;
         p = static_cast<const char*>(std::memchr(p + 1, '\xed', length - (p + 1 - s)))) {
      if (p + 1 < s + length && static_cast<unsigned char>(p[1]) >= 0xa0) return true;
    }
    return false;
  }

  bool fail(rapidjson::ParseErrorCode code) {
    error_ = describe(code, stream_.Tell());
    return false;
  }

  bool open(Value container) {
    if (levels_.size() >= kMaxDepth) {
      error_ = "Nesting deeper than " + std::to_string(kMaxDepth) + " levels at offset " +
               std::to_string(stream_.Tell());
      return false;
    }
    levels_.push_back(Level{std::move(container), {}, {}});
    return true;
  }

  bool close() {
    Value done = std::move(levels_.back().container);
    levels_.pop_back();
    return add(std::move(done));
  }

  bool add(Value v) {
    if (levels_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Level& level = levels_.back();
    if (level.container.is_array()) {
      level.container.get_ref<Value::array_t&>().push_back(std::move(v));
      return true;
    }
    // Appends straight to the ordered map's entries: its own insert searches linearly, which
    // turns quadratic on large objects.
    auto& entries =
        static_cast<Value::object_t::Container&>(level.container.get_ref<Value::object_t&>());
    if (auto pos = find(level); pos < entries.size()) {
      entries[pos].second = std::move(v);
      return true;
    }
    if (!level.index.empty() || entries.size() == kLinearKeySearch) {
      if (level.index.empty()) {
        for (std::size_t i = 0; i < entries.size(); ++i) level.index.emplace(entries[i].first, i);
      }
      level.index.emplace(level.key, entries.size());
    }
    entries.emplace_back(std::move(level.key), std::move(v));
    return true;
  }

  std::size_t find(const Level& level) const {
    const auto& entries = static_cast<const Value::object_t::Container&>(
        level.container.get_ref<const Value::object_t&>());
    if (!level.index.empty()) {
      auto it = level.index.find(level.key);
      return it == level.index.end() ? entries.size() : it->second;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first == level.key) return i;
    }
    return entries.size();
  }

  const ViewStream& stream_;
  std::string_view original_;
  std::vector<Level> levels_;
  Value root_;
  std::string error_;
};

}  // namespace

std::string dumps(const Value& v, const DumpOptions& options) {
  std::string out;
  Writer(out, options).write(v, 0);
  return out;
}

Value loads(std::string_view text) {
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    throw JSONDecodeError("Unexpected NUL byte at offset " +
                          std::to_string(static_cast<const char*>(nul) - text.data()));
  }
  constexpr unsigned kFlags = rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseIterativeFlag;
  ViewStream stream(text);
  Builder builder(stream);
  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (result.Code() == rapidjson::kParseErrorNumberTooBig && !builder.failed()) {
    if (const auto stand_ins = with_number_stand_ins(text)) {
      ViewStream again(*stand_ins);
      Builder rebuilder(again, text);
      result = reader.Parse<kFlags>(again, rebuilder);
      if (rebuilder.failed()) throw JSONDecodeError(rebuilder.error());
      if (result.IsError()) throw JSONDecodeError(describe(result.Code(), result.Offset()));
      return std::move(rebuilder.result());
    }
  }
  if (builder.failed()) throw JSONDecodeError(builder.error());
  if (result.IsError()) throw JSONDecodeError(describe(result.Code(), result.Offset()));
  return std::move(builder.result());
}

// ---------------------------------------------------------------------------------------------
// Member scanner

static_assert(MemberScanner::kPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// Far below loads()' own limit, so the scanner never accepts what loads() refuses for depth.
constexpr std::size_t kScanDepth = 64;

// True when every number inside is an integer. The scanner leaves reals to loads(), whose range
// rules for them are its own.
bool integers_only(simdjson::dom::element e) {
  simdjson::dom::array array;
  simdjson::dom::object object;
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      if (e.get(array) != simdjson::SUCCESS) return false;
      for (simdjson::dom::element child : array) {
        if (!integers_only(child)) return false;
      }
      return true;
    case simdjson::dom::element_type::OBJECT:
      if (e.get(object) != simdjson::SUCCESS) return false;
      for (simdjson::dom::key_value_pair field : object) {
        if (!integers_only(field.value)) return false;
      }
      return true;
    case simdjson::dom::element_type::DOUBLE:
      return false;
    default:
      return true;
  }
}

// Any \uDxxx escape (a surrogate pair, a lone surrogate, or a few more): loads() refuses a lone
// surrogate.
bool has_surrogate_escape(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p))))) {
    if (end - p >= 3 && p[1] == 'u' && (p[2] == 'd' || p[2] == 'D')) return true;
    p += 2;  // the escaped character, a backslash included
    if (p >= end) break;
  }
  return false;
}

}  // namespace

struct MemberScanner::Impl {
  std::array<std::string, kKeys> keys;
  simdjson::dom::parser parser;
  std::string copy;  // an unpadded text, padded
  bool usable = false;
};

MemberScanner::MemberScanner(std::array<std::string_view, kKeys> keys)
    : impl_(std::make_unique<Impl>()) {
  for (std::size_t i = 0; i < kKeys; ++i) impl_->keys[i] = std::string(keys[i]);
  // A failed allocation only means every text goes to loads().
  impl_->usable = impl_->parser.allocate(1 << 16, kScanDepth) == simdjson::SUCCESS;
}

MemberScanner::~MemberScanner() = default;

std::optional<MemberScanner::Members> MemberScanner::scan(std::string_view text, bool padded) {
  if (!impl_->usable) return std::nullopt;
  const char* data = text.data();
  if (!padded) {
    impl_->copy.assign(text);
    impl_->copy.append(kPadding, ' ');
    data = impl_->copy.data();
  }
  simdjson::dom::element root;
  if (impl_->parser.parse(data, text.size(), false).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return std::nullopt;
  if (has_surrogate_escape(text)) return std::nullopt;
  Members members;
  for (simdjson::dom::key_value_pair field : object) {
    if (!integers_only(field.value)) return std::nullopt;
    for (std::size_t i = 0; i < kKeys; ++i) {
      if (field.key != impl_->keys[i]) continue;
      std::string_view value;
      members[i] = field.value.get(value) == simdjson::SUCCESS
                       ? std::optional<std::string_view>(value)
                       : std::nullopt;
    }
  }
  return members;
}

}  // namespace veltrane::json
