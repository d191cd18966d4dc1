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

// A token of digits as an int64, else a uint64; false when it fits neither.
bool integer_of(const char* from, const char* to, Value& out) {
  std::int64_t i = 0;
  if (auto r = std::from_chars(from, to, i); r.ec == std::errc() && r.ptr == to) {
    out = i;
    return true;
  }
  std::uint64_t u = 0;
  if (auto r = std::from_chars(from, to, u); r.ec == std::errc() && r.ptr == to) {
    out = u;
    return true;
  }
  return false;
}

// A number token as the reader types it: integers stay integers (int64, else uint64), anything
// else reads as a real. Numbers arrive as their text because RapidJSON's own conversion misreads
// (and can crash on) values beyond the largest double, and it cannot tell "Inf" from "Infinity".
bool number_of(std::string_view token, Value& out) {
  if (token == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (token == "Infinity") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (token == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (token.find_first_of("INa") != std::string_view::npos) return false;  // "Inf", "-NaN"
  if (token.find_first_of(".eE") == std::string_view::npos &&
      integer_of(token.data(), token.data() + token.size(), out)) {
    return true;
  }
  auto real = number::parse_real(token);  // overflow gives infinity, underflow zero
  if (!real) return false;
  out = *real;
  return true;
}

// A lone \uDC00-\uDFFF escape comes through as the 3-byte form of a surrogate; the text itself
// was validated, so nothing else can produce one.
bool has_surrogate(const char* s, std::size_t length) {
  for (const char* p = static_cast<const char*>(std::memchr(s, '\xed', length)); p != nullptr;
       p = static_cast<const char*>(std::memchr(p + 1, '\xed', length - (p + 1 - s)))) {
    if (p + 1 < s + length && static_cast<unsigned char>(p[1]) >= 0xa0) return true;
  }
  return false;
}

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
    Value v;
    if (!number_of(std::string_view(s, length), v)) return fail(rapidjson::kParseErrorValueInvalid);
    return add(std::move(v));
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
  // After at least one event: whether a whole value has been read.
  bool complete() const { return levels_.empty(); }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  struct Level {
    Value container;
    std::string key;
    std::unordered_map<std::string, std::size_t> index;  // key -> position, for large objects
  };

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

// Keeps only the wanted members of a top-level object; everything else is checked as loads()
// checks it and dropped. A wanted member's value is built by a Builder of its own.
class Picker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Picker> {
 public:
  Picker(const ViewStream& stream, std::span<const std::string_view> names, Picked& out)
      : stream_(stream), names_(names), out_(out) {}

  bool Null() { return sub_ ? forwarded(sub_->Null()) : scalar(Value(nullptr)); }
  bool Bool(bool b) { return sub_ ? forwarded(sub_->Bool(b)) : scalar(Value(b)); }
  bool RawNumber(const char* s, rapidjson::SizeType length, bool copy) {
    if (sub_) return forwarded(sub_->RawNumber(s, length, copy));
    Value v;
    if (!number_of(std::string_view(s, length), v)) return false;
    return scalar(std::move(v));
  }
  bool String(const char* s, rapidjson::SizeType length, bool copy) {
    if (sub_) return forwarded(sub_->String(s, length, copy));
    if (has_surrogate(s, length)) return false;
    return depth_ == 1 && target_ >= 0 ? scalar(Value(std::string(s, length))) : true;
  }
  bool Key(const char* s, rapidjson::SizeType length, bool copy) {
    if (sub_) return sub_->Key(s, length, copy);
    if (has_surrogate(s, length)) return false;
    if (depth_ == 1) {
      const std::string_view key(s, length);
      target_ = -1;
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == key) target_ = static_cast<int>(i);
      }
    }
    return true;
  }
  bool StartObject() {
    if (!open()) return false;
    if (depth_ == 1) out_.is_object = true;
    return sub_ ? sub_->StartObject() : true;
  }
  bool StartArray() { return open() && (sub_ ? sub_->StartArray() : true); }
  bool EndObject(rapidjson::SizeType n) {
    --depth_;
    return sub_ ? forwarded(sub_->EndObject(n)) : true;
  }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return sub_ ? forwarded(sub_->EndArray(n)) : true;
  }

 private:
  bool open() {
    if (depth_ >= kMaxDepth) return false;
    if (depth_ == 1 && target_ >= 0) sub_.emplace(stream_);
    ++depth_;
    return true;
  }

  // A value outside any container or directly in the top-level object (a nested one goes to
  // the Builder).
  bool scalar(Value v) {
    if (depth_ == 1 && target_ >= 0) set(std::move(v));
    return true;
  }

  bool forwarded(bool ok) {
    if (!ok) return false;
    if (sub_->complete()) {
      set(std::move(sub_->result()));
      sub_.reset();
    }
    return true;
  }

  void set(Value v) {
    const auto i = static_cast<std::size_t>(target_);
    out_.values[i] = std::move(v);
    out_.found[i] = 1;
  }

  const ViewStream& stream_;
  std::span<const std::string_view> names_;
  Picked& out_;
  std::size_t depth_ = 0;
  int target_ = -1;  // index of the name of the current top-level member, or -1
  std::optional<Builder> sub_;
};

constexpr unsigned kReadFlags =
    rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag |
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag |
    rapidjson::kParseIterativeFlag;

const char* find_nul(std::string_view text) {
  return static_cast<const char*>(std::memchr(text.data(), '\0', text.size()));
}

// number_of for a token of the JSON grammar that lies well inside the double range, where the
// number reader's result is the plain correctly rounded one.
bool short_number_of(const char* from, const char* to, Value& out) {
  if (std::find_if(from, to, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == to &&
      integer_of(from, to, out)) {
    return true;
  }
  double d = 0;
  if (auto r = std::from_chars(from, to, d); r.ec == std::errc() && r.ptr == to) {
    out = d;
    return true;
  }
  return false;
}

// The usual shape of a JSON-lines record, read without RapidJSON: one flat object whose strings
// are printable ASCII without escapes, whose numbers are short, and whose other values are true,
// false or null. Every such text is valid JSON that loads() reads to the same members; for any
// other text this gives up (false) and leaves it to the general reader.
bool pick_flat(std::string_view text, std::span<const std::string_view> names, Picked& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto skip_space = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  const auto digits = [&] {
    const char* from = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p - from;
  };
  const auto plain_string = [&](std::string_view& s) {
    const char* from = ++p;  // past the opening quote
    for (; p < end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        s = std::string_view(from, static_cast<std::size_t>(p - from));
        ++p;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  };
  const auto literal = [&](std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::string_view(p, word.size()) != word) {
      return false;
    }
    p += word.size();
    return true;
  };

  skip_space();
  if (p == end || *p != '{') return false;
  ++p;
  skip_space();
  if (p < end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      std::string_view key;
      if (p == end || *p != '"' || !plain_string(key)) return false;
      skip_space();
      if (p == end || *p != ':') return false;
      ++p;
      skip_space();
      if (p == end) return false;
      int target = -1;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == key) target = static_cast<int>(i);
      }
      Value* slot = target >= 0 ? &out.values[static_cast<std::size_t>(target)] : nullptr;
      const char c = *p;
      if (c == '"') {
        std::string_view s;
        if (!plain_string(s)) return false;
        if (slot != nullptr) {
          if (slot->is_string()) {
            slot->get_ref<std::string&>().assign(s);  // keeps the buffer of the last line
          } else {
            *slot = std::string(s);
          }
        }
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]{1,2})?, at most 32 characters: well
        // inside the double range, where RapidJSON and the number reader agree.
        const char* from = p;
        if (*p == '-') ++p;
        if (p < end && *p == '0') {
          ++p;
        } else if (digits() == 0) {
          return false;
        }
        if (p < end && *p == '.') {
          ++p;
          if (digits() == 0) return false;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
          ++p;
          if (p < end && (*p == '+' || *p == '-')) ++p;
          const auto n = digits();
          if (n == 0 || n > 2) return false;
        }
        if (p - from > 32) return false;
        if (slot != nullptr && !short_number_of(from, p, *slot)) return false;
      } else if (literal("true")) {
        if (slot != nullptr) *slot = true;
      } else if (literal("false")) {
        if (slot != nullptr) *slot = false;
      } else if (literal("null")) {
        if (slot != nullptr) *slot = nullptr;
      } else {
        return false;
      }
      if (slot != nullptr) out.found[static_cast<std::size_t>(target)] = 1;
      skip_space();
      if (p == end) return false;
      if (*p == '}') {
        ++p;
        break;
      }
      if (*p != ',') return false;
      ++p;
      skip_space();
    }
  }
  skip_space();
  if (p != end) return false;
  out.is_object = true;
  return true;
}

}  // namespace

std::string dumps(const Value& v, const DumpOptions& options) {
  std::string out;
  Writer(out, options).write(v, 0);
  return out;
}

Value loads(std::string_view text) {
  if (const char* nul = find_nul(text)) {
    throw JSONDecodeError("Unexpected NUL byte at offset " + std::to_string(nul - text.data()));
  }
  ViewStream stream(text);
  Builder builder(stream);
  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<kReadFlags>(stream, builder);
  if (result.Code() == rapidjson::kParseErrorNumberTooBig && !builder.failed()) {
    if (const auto stand_ins = with_number_stand_ins(text)) {
      ViewStream again(*stand_ins);
      Builder rebuilder(again, text);
      result = reader.Parse<kReadFlags>(again, rebuilder);
      if (rebuilder.failed()) throw JSONDecodeError(rebuilder.error());
      if (result.IsError()) throw JSONDecodeError(describe(result.Code(), result.Offset()));
      return std::move(rebuilder.result());
    }
  }
  if (builder.failed()) throw JSONDecodeError(builder.error());
  if (result.IsError()) throw JSONDecodeError(describe(result.Code(), result.Offset()));
  return std::move(builder.result());
}

bool pick_members(std::string_view text, std::span<const std::string_view> names, Picked& out) {
  const auto reset = [&] {
    out.is_object = false;
    out.values.resize(names.size());
    out.found.assign(names.size(), 0);
  };
  reset();
  if (pick_flat(text, names, out)) return true;
  reset();
  // One strict UTF-8 check of the whole text is much faster than RapidJSON's check of every
  // string, and both accept exactly the well-formed sequences, so the parse can skip its own.
  if (!find_nul(text) && text::is_valid_utf8(text)) {
    ViewStream stream(text);
    Picker picker(stream, names, out);
    rapidjson::Reader reader;
    constexpr unsigned kFlags = kReadFlags & ~rapidjson::kParseValidateEncodingFlag;
    if (!reader.Parse<kFlags>(stream, picker).IsError()) return true;
  }
  // A text RapidJSON refuses is rare in these files; loads() has the last word on it.
  reset();
  Value whole;
  try {
    whole = loads(text);
  } catch (const JSONDecodeError&) {
    return false;
  }
  if (!whole.is_object()) return true;
  out.is_object = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (const auto it = whole.find(names[i]); it != whole.end()) {
      out.values[i] = std::move(*it);
      out.found[i] = 1;
    }
  }
  return true;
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
