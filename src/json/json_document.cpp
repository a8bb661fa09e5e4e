/*
 * Implements JsonDocument over a mutable yyjson document: creation and ownership, parsing with GBK
 * input converted to UTF-8 first, writing back as GBK or UTF-8, "/"-separated paths with "~0" and
 * "~1" escapes, typed reads and writes, and removal. state_ holds the document, root, flags,
 * ownership and an optional parse-error record; kind_ picks the root Clear rebuilds; filter_
 * remembers the names added to one object so repeated plain-name setters can skip lookups. Paths
 * are converted to UTF-8 and resolved by resolve_utf8, which setters call with creation on, except
 * that a single plain member name goes straight to add_single_member. The engine's release is
 * checked once, and a failure reaches a reporter installed before or after it.
 */
#include "json/json_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "json/document_support.h"
#include "text/gbk.h"
#include "text/number.h"

namespace lumora::json {

using namespace detail;

// Allocated only by EnableErrorInfo; it stays with this object through AdoptState and is deleted
// with it.
struct JsonParseError {
  yyjson_read_err err{};
};

namespace {

// One path token, with the "~1" and "~0" escapes undone when present.
struct Token {
  std::string_view raw;
  std::string unescaped;
  bool escaped = false;
  // Member names use the unescaped form; array steps use raw, so "-" and digits are read as
  // written.
  std::string_view name() const { return escaped ? std::string_view(unescaped) : raw; }
};

// Only "~0" and "~1" are undone, left to right: "a~1b~0" gives "a/b~", "~01" gives "~1", and "~2"
// stays as it is.
void read_token(std::string_view raw, Token& token) {
  token.raw = raw;
  token.escaped = raw.find('~') != std::string_view::npos;
  if (!token.escaped) return;
  token.unescaped.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
      token.unescaped.push_back(raw[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      token.unescaped.push_back(raw[i]);
    }
  }
}

bool parse_index(std::string_view token, size_t& index) {
  // At most 18 digits, so a 64-bit value cannot overflow; leading zeros are accepted, "007" being
  // 7.
  if (token.empty() || token.size() > 18) return false;
  size_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  index = value;
  return true;
}

// A container for a missing step: an array when the next token indexes one.
bool wants_array(std::string_view next_token) {
  // A next token of "-" or digits gives an array, anything else an object; only the one look-ahead
  // token is considered.
  size_t ignored = 0;
  return next_token == "-" || parse_index(next_token, ignored);
}

// True when one of the eight bytes of word is '/' or '~' (the classic
// "has a zero byte" test on word XOR the byte repeated).
constexpr bool word_has_slash_or_tilde(std::uint64_t word) {
  // XOR with the byte repeated turns each matching byte into zero; (x - ones) & ~x & highs is
  // nonzero exactly when some byte of x is zero.
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  std::uint64_t slash = word ^ (ones * '/');
  std::uint64_t tilde = word ^ (ones * '~');
  return (((slash - ones) & ~slash) | ((tilde - ones) & ~tilde)) & highs;
}

// A member name with no "/" and no "~": it is its own token. Checked eight
// bytes at a time; setters call this once per value written.
[[gnu::always_inline]] inline bool is_plain_name(std::string_view path) {
  // Words are loaded with memcpy, which allows any alignment. From 8 bytes the whole words are
  // checked, then the last 8, overlapping, so a tail of 1 to 7 bytes is covered; 4 to 7 bytes use
  // the first and last 4, which overlap to cover all, packed into one word. Shorter names go byte
  // by byte, and the empty name counts as plain.
  const char* bytes = path.data();
  std::size_t size = path.size();
  if (size >= 8) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      std::memcpy(&word, bytes + i, 8);
      if (word_has_slash_or_tilde(word)) return false;
    }
    std::memcpy(&word, bytes + size - 8, 8);  // the tail, overlapping
    return !word_has_slash_or_tilde(word);
  }
  if (size >= 4) {
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, bytes, 4);
    std::memcpy(&tail, bytes + size - 4, 4);
    return !word_has_slash_or_tilde(static_cast<std::uint64_t>(head) << 32 | tail);
  }
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] == '/' || bytes[i] == '~') return false;
  return true;
}

// Two bits of 64 for a member name, for the member filter. Mixes the length
// with the first and last four bytes: cheap, and names that share a prefix
// ("gif_id", "gif_num") still differ.
[[gnu::always_inline]] inline std::uint64_t name_bits(std::string_view name) {
  // Names under 4 bytes mix first, middle and last byte. The two bit positions are the top six
  // bits of the hash and the six below them; they may coincide, leaving one bit. A name whose bits
  // are not all set in the filter was never added; all set only means it must be looked up.
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  std::size_t size = name.size();
  std::uint64_t mixed = size;
  if (size >= 4) {
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, bytes, 4);
    std::memcpy(&tail, bytes + size - 4, 4);
    mixed ^= (static_cast<std::uint64_t>(head) << 32 | tail) << 1;
  } else if (size > 0) {
    mixed ^= (static_cast<std::uint64_t>(bytes[0]) << 16 | bytes[size / 2] << 8 | bytes[size - 1])
             << 8;
  }
  std::uint64_t hash = (mixed ^ (mixed >> 29)) * 0x9E3779B97F4A7C15ull;
  return (1ull << (hash >> 58)) | (1ull << ((hash >> 52) & 63));
}

// Once creation starts at a step, every later container is new: an array
// created there only accepts "0" or "-". Checked before anything is created,
// so a path that cannot be placed leaves the document unchanged.
bool rest_is_creatable(std::string_view rest) {
  // Every numeric token other than 0 fails, since a new array is empty and only index 0, its size,
  // appends: rest "a/0/b" passes, "a/2" fails. Names and "-" always pass; a trailing slash yields
  // a final empty token, which counts as a name.
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    std::string_view token = rest.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    size_t index = 0;
    if (parse_index(token, index) && index != 0) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

namespace {

// failure_pending keeps a failure seen before any reporter was installed, so a reporter set later
// still hears of it.
struct EngineReadiness {
  std::mutex mutex;
  JsonEngineReporter reporter;
  bool failure_pending = false;
};

EngineReadiness& engine_readiness() {
  static EngineReadiness readiness;
  return readiness;
}

void report_engine_failure() {
  EngineReadiness& readiness = engine_readiness();
  // The reporter is copied out and called after the lock is released, so a reporter that installs
  // another one does not deadlock on this std::mutex.
  JsonEngineReporter reporter;
  {
    std::lock_guard lock(readiness.mutex);
    if (!readiness.reporter) {
      readiness.failure_pending = true;
      return;
    }
    reporter = readiness.reporter;
  }
  reporter("yyjson.dll\xD4\xD8\xC8\xEB\xCA\xA7\xB0\xDC!", "\xB4\xED\xCE\xF3");  // 载入失败, 错误
}

// The library is linked, so it is there; what can still go wrong is a shared
// library of another release than the header the program was built with.
bool check_engine() {
  // YYJSON_VERSION_HEX is 0xMMmmpp; shifting out the low byte lets patch releases differ while
  // major and minor must match.
  bool same_release = (yyjson_version() >> 8) == (YYJSON_VERSION_HEX >> 8);
  if (!same_release) report_engine_failure();
  return same_release;
}

}  // namespace

std::string path_token(std::string_view name) {
  // Escapes a member name into one path token: "a/b~" becomes "a~1b~0".
  std::string token;
  token.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A GBK character stays whole: its trail byte may be "~".
    if (text::is_gbk_lead_byte(static_cast<unsigned char>(c)) && i + 1 < name.size() &&
        text::is_gbk_trail_byte(static_cast<unsigned char>(name[i + 1]))) {
      token.append(name.substr(i, 2));
      ++i;
    } else if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token.push_back(c);
    }
  }
  return token;
}

bool json_engine_ready() {
  // A function-local static: the check runs once, on first use even with several threads, and a
  // failure is reported only then.
  static const bool ready = check_engine();
  return ready;
}

void set_json_engine_reporter(JsonEngineReporter reporter) {
  EngineReadiness& readiness = engine_readiness();
  bool deliver = false;
  {
    std::lock_guard lock(readiness.mutex);
    readiness.reporter = std::move(reporter);
    // Delivery needs both a pending failure and a non-empty reporter; the flag is cleared under
    // the lock so one failure is delivered once.
    deliver = readiness.failure_pending && readiness.reporter;
    if (deliver) readiness.failure_pending = false;
  }
  if (deliver) report_engine_failure();
}

// ---------------------------------------------------------------------------
// Construction and ownership

JsonDocument::JsonDocument(RootKind kind) : kind_(kind) {
  // If the engine is not ready, the reset leaves the document null.
  if (kind == RootKind::object) {
    ResetToObject();
  } else {
    ResetToArray();
  }
}

JsonDocument::~JsonDocument() {
  free_owned();
  delete state_.error;
}

// The parse-error record moves with state_; the source is reset to a default state and an empty
// filter.
JsonDocument::JsonDocument(JsonDocument&& other) noexcept
    : state_(other.state_), kind_(other.kind_), filter_(other.filter_) {
  other.state_ = JsonState{};
  other.filter_ = MemberFilter{};
}

JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept {
  // Self-move does nothing; otherwise this object's owned document and error record go before the
  // other's are taken.
  if (this != &other) {
    free_owned();
    delete state_.error;
    state_ = other.state_;
    kind_ = other.kind_;
    filter_ = other.filter_;
    other.state_ = JsonState{};
    other.filter_ = MemberFilter{};
  }
  return *this;
}

void JsonDocument::free_owned() {
  // Only an Owner frees; a View's or an Adopted document is just forgotten.
  if (state_.document && state_.ownership == JsonOwnership::Owner)
    yyjson_mut_doc_free(state_.document);
  state_.document = nullptr;
  state_.root = nullptr;
  filter_ = MemberFilter{};  // its object may be freed, its address reused
}

void JsonDocument::Release() {
  free_owned();
  // Ownership and the error record stay; the flags go.
  state_.flags = 0;
}

bool JsonDocument::ResetToObject() {
  Release();
  // Ownership is set before the engine check, so a failed reset leaves an owner of nothing. Flags
  // LocalCodePage make ToText and written give GBK.
  state_.ownership = JsonOwnership::Owner;
  if (!json_engine_ready()) return false;
  state_.document = yyjson_mut_doc_new(nullptr);
  if (!state_.document) return false;
  state_.root = yyjson_mut_obj(state_.document);
  yyjson_mut_doc_set_root(state_.document, state_.root);
  state_.flags = LocalCodePage;
  return state_.root != nullptr;
}

bool JsonDocument::ResetToArray() {
  Release();
  state_.ownership = JsonOwnership::Owner;
  if (!json_engine_ready()) return false;
  state_.document = yyjson_mut_doc_new(nullptr);
  if (!state_.document) return false;
  state_.root = yyjson_mut_arr(state_.document);
  yyjson_mut_doc_set_root(state_.document, state_.root);
  state_.flags = LocalCodePage;
  return state_.root != nullptr;
}

bool JsonDocument::Clear() {
  // A View only empties its root in place, a root that is no object becoming an empty array; the
  // old children are only unlinked.
  if (state_.ownership == JsonOwnership::View) {
    if (!state_.root) return false;
    if (yyjson_mut_is_obj(state_.root)) return yyjson_mut_set_obj(state_.root);
    return yyjson_mut_set_arr(state_.root);
  }
  if (state_.ownership == JsonOwnership::Adopted && state_.document) {
    // An adopted document is not ours to free; its root is emptied in place.
    JsonValue fresh = kind_ == RootKind::object ? yyjson_mut_obj(state_.document)
                                                : yyjson_mut_arr(state_.document);
    if (!fresh) return false;
    yyjson_mut_doc_set_root(state_.document, fresh);
    state_.root = fresh;
    return true;
  }
  // An owned document is freed and made anew, as kind_ asks.
  return kind_ == RootKind::object ? ResetToObject() : ResetToArray();
}

bool JsonDocument::parse_into_state(const char* data, std::size_t length, std::uint32_t flags) {
  // A GBK text becomes UTF-8 first: read as it is, a trail byte 0x5C would
  // end a string or escape the quote after it.
  std::string converted;
  if ((flags & LocalCodePage) && length > 0) {
    std::string_view input(data, length);
    if (!text::is_ascii(input)) {
      text::append_gbk_as_utf8(input, converted);
      data = converted.data();
      length = converted.size();
    }
  }
  return parse_utf8_into_state(data, length, flags);
}

bool JsonDocument::parse_utf8_into_state(const char* data, std::size_t length,
                                         std::uint32_t flags) {
  // Released first, so a failed parse leaves no document and a null root; the flags are still
  // recorded.
  Release();
  state_.ownership = JsonOwnership::Owner;
  state_.flags = flags;
  if (!json_engine_ready()) return false;
  yyjson_read_err local_error{};
  // The error goes into the record when EnableErrorInfo asked for one, else into a local that is
  // dropped.
  yyjson_read_err* error = state_.error ? &state_.error->err : &local_error;
  *error = yyjson_read_err{};
  yyjson_doc* parsed =
      yyjson_read_opts(const_cast<char*>(data), length, read_flags_for(flags), nullptr, error);
  if (!parsed) return false;
  // The immutable result is copied into a mutable document, the form every edit needs, and then
  // freed.
  state_.document = yyjson_doc_mut_copy(parsed, nullptr);
  yyjson_doc_free(parsed);
  if (!state_.document) return false;
  state_.root = yyjson_mut_doc_get_root(state_.document);
  return state_.root != nullptr;
}

bool JsonDocument::Parse(std::string_view text, std::optional<std::uint32_t> flags) {
  // No flags means LocalCodePage: Parse(text) reads GBK, while Parse(text, 0) reads the bytes as
  // UTF-8 as they are.
  return parse_into_state(text.data(), text.size(), flags.value_or(LocalCodePage));
}

bool JsonDocument::ParseBytes(const std::string& bytes, std::optional<std::uint32_t> flags) {
  return parse_into_state(bytes.data(), bytes.size(), flags.value_or(LocalCodePage));
}

bool JsonDocument::ParseBuffer(const void* data, std::size_t length,
                               std::optional<std::uint32_t> flags) {
  if (!data && length) return false;
  return parse_into_state(static_cast<const char*>(data), length, flags.value_or(LocalCodePage));
}

bool JsonDocument::ParseFile(const std::string& path, std::optional<std::uint32_t> flags) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened releases the document like a failed parse.
  if (!in) {
    Release();
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  std::string bytes = content.str();
  return parse_into_state(bytes.data(), bytes.size(), flags.value_or(LocalCodePage));
}

std::string JsonDocument::ToText(std::uint32_t write_flags) const {
  std::string utf8 = ToUtf8(write_flags);
  // GBK when either the write flags or the document's flags carry LocalCodePage: after Parse(text,
  // 0), ToText(0) gives UTF-8 and ToText(LocalCodePage) GBK.
  if (!((write_flags | state_.flags) & LocalCodePage)) return utf8;
  return as_gbk(utf8);
}

std::string JsonDocument::ToUtf8(std::uint32_t write_flags) const {
  return write_value(state_.root, write_flags_for(write_flags), state_.document);
}

std::string JsonDocument::written(JsonValue value) const {
  // No document is passed, since the value need not be the root; the document's own flags alone
  // decide GBK.
  std::string utf8 = write_value(value, write_flags_for(0));
  return (state_.flags & LocalCodePage) ? as_gbk(utf8) : utf8;
}

bool JsonDocument::Rebuild() {
  // Round-trips the content through text into a fresh document, leaving behind values that edits
  // detached but the pools still held. Only an owner may, since the old document is freed; the
  // flags carry over.
  if (!state_.root || state_.ownership != JsonOwnership::Owner) return false;
  std::string text = ToUtf8(0);
  return parse_utf8_into_state(text.data(), text.size(), state_.flags);
}

bool JsonDocument::EnableErrorInfo() {
  // Allocated once; later calls keep the same record and its last error.
  if (!state_.error) state_.error = new JsonParseError;
  return true;
}

std::string JsonDocument::ErrorText(std::size_t* position) const {
  // With no record or no error, position is 0 and the text empty; otherwise three labelled lines,
  // separated by CR LF, give code, position and message.
  if (position) *position = 0;
  if (!state_.error || state_.error->err.code == YYJSON_READ_SUCCESS) return {};
  if (position) *position = state_.error->err.pos;
  std::string out = "\xB4\xED\xCE\xF3\xC0\xE0\xD0\xCD: ";  // 错误类型
  out += std::to_string(state_.error->err.code);
  out += "\r\n\xB4\xED\xCE\xF3\xCE\xBB\xD6\xC3: ";  // 错误位置
  out += std::to_string(state_.error->err.pos);
  out += "\r\n\xB4\xED\xCE\xF3\xD4\xAD\xD2\xF2: ";  // 错误原因
  out += state_.error->err.msg ? state_.error->err.msg : "";
  return out;
}

std::size_t JsonDocument::MemoryBlocks() const {
  // The engine allocates a mutable document as its own record plus chunks of
  // its value and string pools; those lists are the whole of its memory.
  const yyjson_mut_doc* document = state_.document;
  if (!document) return 0;
  std::size_t blocks = 1;
  for (const yyjson_val_chunk* chunk = document->val_pool.chunks; chunk; chunk = chunk->next)
    ++blocks;
  for (const yyjson_str_chunk* chunk = document->str_pool.chunks; chunk; chunk = chunk->next)
    ++blocks;
  return blocks;
}

void JsonDocument::AdoptState(const JsonState* state) {
  free_owned();
  if (!state) return;
  // The adopted state's error pointer is replaced by this object's own, and its iterators are
  // cleared so none carry over from the other's walk; ownership becomes Adopted, so this object
  // never frees that document. A null state leaves the document released with ownership as it was.
  JsonParseError* own_error = state_.error;
  state_ = *state;
  state_.error = own_error;
  state_.member_iter = nullptr;
  state_.element_iter = nullptr;
  state_.ownership = JsonOwnership::Adopted;
}

void JsonDocument::Attach(yyjson_mut_doc* document, JsonValue root, std::uint32_t flags,
                          JsonOwnership ownership) {
  // The previous owned document is freed first; the ownership given decides whether this one will
  // be.
  free_owned();
  state_.document = document;
  state_.root = root;
  state_.flags = flags;
  state_.ownership = ownership;
}

// ---------------------------------------------------------------------------
// Paths

JsonValue JsonDocument::resolve(std::string_view path, JsonValue base, bool create) const {
  // scratch holds any converted path for the whole resolve.
  std::string scratch;
  return resolve_utf8(as_utf8(path, scratch), base, create);
}

JsonValue JsonDocument::resolve_utf8(std::string_view path, JsonValue base, bool create) const {
  JsonValue current = base_or_root(base);
  // An empty path names the base, or the root when no base is given.
  if (!current || path.empty()) return current;
  // The common case, one plain member name ("uid", "gameCmdDataList"): no
  // token scanning, no escapes, no look-ahead.
  if (yyjson_mut_is_obj(current) && is_plain_name(path)) {
    if (create && state_.document) return add_single_member(current, path);
    return yyjson_mut_obj_getn(current, path.data(), path.size());
  }
  Token token;
  size_t start = 0;
  bool creating = false;
  // The steps after the current one, checked once when creation begins.
  auto may_create = [&](size_t slash, bool last) {
    if (!create || !state_.document) return false;
    if (creating || last) return true;
    creating = rest_is_creatable(path.substr(slash + 1));
    return creating;
  };
  // With creation on, "list/0/name" on an empty root object: list is missing and the next token
  // "0" indexes, so rest "0/name" is checked and an array added; "0" equals its size 0 and appends
  // an object, since name follows; name is last and is added as null for the setter.
  while (true) {
    size_t slash = path.find('/', start);
    bool last = slash == std::string_view::npos;
    read_token(path.substr(start, last ? std::string_view::npos : slash - start), token);
    std::string_view next_raw;
    if (!last) {
      size_t next_slash = path.find('/', slash + 1);
      next_raw =
          path.substr(slash + 1, next_slash == std::string_view::npos ? std::string_view::npos
                                                                      : next_slash - slash - 1);
    }
    JsonValue child = nullptr;
    if (yyjson_mut_is_obj(current)) {
      std::string_view name = token.name();
      child = yyjson_mut_obj_getn(current, name.data(), name.size());
      if (!child) {
        if (!may_create(slash, last)) return nullptr;
        child = last ? yyjson_mut_null(state_.document)
                     : (wants_array(next_raw) ? yyjson_mut_arr(state_.document)
                                              : yyjson_mut_obj(state_.document));
        JsonValue key = yyjson_mut_strncpy(state_.document, name.data(), name.size());
        if (!child || !key || !yyjson_mut_obj_add(current, key, child)) return nullptr;
      }
    } else if (yyjson_mut_is_arr(current)) {
      size_t index = 0;
      size_t size = yyjson_mut_arr_size(current);
      // Arrays read the raw token: "-" or an index equal to the size appends, a larger index
      // fails.
      bool append = token.raw == "-";
      if (!append) {
        if (!parse_index(token.raw, index)) return nullptr;
        if (index < size) {
          child = yyjson_mut_arr_get(current, index);
        } else if (index == size) {
          append = true;
        } else {
          return nullptr;
        }
      }
      if (append) {
        if (!may_create(slash, last)) return nullptr;
        child = last ? yyjson_mut_null(state_.document)
                     : (wants_array(next_raw) ? yyjson_mut_arr(state_.document)
                                              : yyjson_mut_obj(state_.document));
        if (!child || !yyjson_mut_arr_append(current, child)) return nullptr;
      }
    } else {
      return nullptr;  // a path through a scalar
    }
    current = child;
    if (last) return current;
    start = slash + 1;
  }
}

[[gnu::always_inline]] inline JsonValue JsonDocument::add_single_member(
    JsonValue object, std::string_view key) const {
  // filter_ tracks one object, and counts as tracked only while its address, member count and
  // payload pointer match those recorded, so an insert or removal made elsewhere, which changes
  // one of them, drops back to a lookup. Tracked, with a bit of the name missing, the name is
  // surely new and the lookup is skipped.
  MemberFilter& filter = filter_;
  void* last_key = object->uni.ptr;
  std::size_t size = unsafe_yyjson_get_len(object);
  bool tracked = filter.object == object && filter.size == size && filter.last_key == last_key;
  std::uint64_t bits = name_bits(key);
  if (!tracked || (filter.bits & bits) == bits) {
    if (JsonValue existing = yyjson_mut_obj_getn(object, key.data(), key.size())) return existing;
  }
  // The key string and the key and value records, as the engine's own
  // yyjson_mut_obj_add_* helpers build them.
  char* text = unsafe_yyjson_mut_strncpy(state_.document, key.data(), key.size());
  // Two adjacent value records: the key, then the null value the caller overwrites.
  JsonValue name = text ? unsafe_yyjson_mut_val(state_.document, 2) : nullptr;
  if (!name) return nullptr;
  JsonValue child = name + 1;
  // The string length sits above YYJSON_TAG_BIT, with the type in the low bits.
  name->tag = (static_cast<std::uint64_t>(key.size()) << YYJSON_TAG_BIT) | YYJSON_TYPE_STR;
  name->uni.str = text;
  child->tag = YYJSON_TYPE_NULL;
  unsafe_yyjson_mut_obj_add(object, name, child, size);
  // Bits are added only to a tracked object, or to one that was empty and so holds no name unknown
  // to the filter; an untracked object with members stays untracked. On a fresh object, setting
  // "a" then "b" starts tracking at "a", and "b" is appended without a lookup unless its bits
  // happen to be set already.
  if (tracked) {
    filter.bits |= bits;
  } else if (size == 0) {
    filter.object = object;  // a fresh object: its names are all seen from here on
    filter.bits = bits;
  } else {
    return child;
  }
  filter.size = size + 1;
  filter.last_key = object->uni.ptr;
  return child;
}

JsonValue JsonDocument::slot_for_set(std::string_view path, JsonValue base) {
  std::string scratch;
  path = as_utf8(path, scratch);
  JsonValue current = base_or_root(base);
  // The same single-name shortcut as resolve_utf8, taken with the converted path; without a
  // document it falls through to a plain lookup.
  if (state_.document && !path.empty() && yyjson_mut_is_obj(current) && is_plain_name(path))
    return add_single_member(current, path);
  return resolve_utf8(path, base, true);
}

JsonValue JsonDocument::ValueAt(std::string_view path, JsonValue base) const {
  return resolve(path, base, false);
}

bool JsonDocument::ExistsAt(std::string_view path, JsonValue base) const {
  return resolve(path, base, false) != nullptr;
}

JsonValueType JsonDocument::TypeAt(std::string_view path, JsonValue base) const {
  return ValueType(resolve(path, base, false));
}

NumberKind JsonDocument::NumberKindAt(std::string_view path, JsonValue base) const {
  return ValueNumberKind(resolve(path, base, false));
}

std::size_t JsonDocument::SizeAt(std::string_view path, JsonValue base) const {
  return ValueSize(resolve(path, base, false));
}

std::string JsonDocument::value_text(JsonValue value) {
  // Null and missing give empty text; strings, arrays and objects come out GBK, whatever the
  // document's flags.
  if (!value) return {};
  switch (yyjson_mut_get_type(value)) {
    case YYJSON_TYPE_STR:
      return as_gbk(std::string_view(yyjson_mut_get_str(value), yyjson_mut_get_len(value)));
    case YYJSON_TYPE_BOOL:
      return yyjson_mut_get_bool(value) ? std::string("\xD5\xE6")
                                        : std::string("\xBC\xD9");  // 真 / 假
    case YYJSON_TYPE_NUM:
      if (yyjson_mut_is_real(value)) return real_to_text(yyjson_mut_get_real(value));
      // Unsigned values above the signed range keep their true decimal form.
      if (yyjson_mut_is_uint(value)) return std::to_string(yyjson_mut_get_uint(value));
      return std::to_string(yyjson_mut_get_sint(value));
    case YYJSON_TYPE_ARR:
    case YYJSON_TYPE_OBJ:
      // A program text: GBK, whatever the document's parse flags were.
      return as_gbk(write_value(value, write_flags_for(0)));
    default:
      return {};
  }
}

std::int64_t JsonDocument::value_int64(JsonValue value) {
  if (!value) return 0;
  if (yyjson_mut_is_real(value)) {
    // NaN fails both comparisons and reads as 0.
    double real = yyjson_mut_get_real(value);
    if (!(real > -9.2e18 && real < 9.2e18)) return 0;  // out of range reads as 0, never undefined
    // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(real);
  }
  if (yyjson_mut_is_uint(value)) return static_cast<std::int64_t>(yyjson_mut_get_uint(value));
  if (yyjson_mut_is_sint(value)) return yyjson_mut_get_sint(value);
  if (yyjson_mut_is_str(value)) {
    return text::read_leading_int64(
        std::string_view(yyjson_mut_get_str(value), yyjson_mut_get_len(value)));
  }
  return 0;
}

double JsonDocument::value_number(JsonValue value) {
  if (!value) return 0.0;
  if (yyjson_mut_is_num(value)) return yyjson_mut_get_num(value);
  if (yyjson_mut_is_str(value)) {
    // Copied so strtod finds a terminating NUL; text with no leading number gives 0.0.
    std::string text(yyjson_mut_get_str(value), yyjson_mut_get_len(value));
    return std::strtod(text.c_str(), nullptr);
  }
  return 0.0;
}

std::string JsonDocument::GetText(std::string_view path, JsonValue base) const {
  return value_text(resolve(path, base, false));
}

bool JsonDocument::EqualsTextAt(std::string_view path, std::string_view text,
                                JsonValue base) const {
  return ValueEqualsText(resolve(path, base, false), text);
}

std::int64_t JsonDocument::GetInt64(std::string_view path, JsonValue base) const {
  return value_int64(resolve(path, base, false));
}

std::int32_t JsonDocument::GetInt(std::string_view path, JsonValue base) const {
  return ValueAs<std::int32_t>(resolve(path, base, false));
}

double JsonDocument::GetNumber(std::string_view path, JsonValue base) const {
  return value_number(resolve(path, base, false));
}

bool JsonDocument::GetBool(std::string_view path, JsonValue base) const {
  // Only a JSON true gives true; the string "true" or the number 1 give false.
  return yyjson_mut_is_true(resolve(path, base, false));
}

std::string JsonDocument::JsonAt(std::string_view path, JsonValue base) const {
  return written(resolve(path, base, false));
}

std::vector<std::string> JsonDocument::KeysAt(std::string_view path, JsonValue base) const {
  std::vector<std::string> keys;
  JsonValue value = resolve(path, base, false);
  if (!yyjson_mut_is_obj(value)) return keys;
  yyjson_mut_obj_iter iter = yyjson_mut_obj_iter_with(value);
  while (JsonValue key = yyjson_mut_obj_iter_next(&iter)) {
    // Names in insertion order, always as GBK.
    keys.push_back(as_gbk(std::string_view(yyjson_mut_get_str(key), yyjson_mut_get_len(key))));
  }
  return keys;
}

// ---------------------------------------------------------------------------
// Writing

JsonValue JsonDocument::make_value(std::string_view v) {
  if (!state_.document) return nullptr;
  std::string scratch;
  // Stored as UTF-8, copied into the document's pool.
  v = as_utf8(v, scratch);
  return yyjson_mut_strncpy(state_.document, v.data(), v.size());
}
JsonValue JsonDocument::make_value(std::int32_t v) {
  return state_.document ? yyjson_mut_sint(state_.document, v) : nullptr;
}
JsonValue JsonDocument::make_value(std::int64_t v) {
  return state_.document ? yyjson_mut_sint(state_.document, v) : nullptr;
}
JsonValue JsonDocument::make_value(double v) {
  return state_.document ? yyjson_mut_real(state_.document, v) : nullptr;
}
JsonValue JsonDocument::make_value(bool v) {
  return state_.document ? yyjson_mut_bool(state_.document, v) : nullptr;
}
JsonValue JsonDocument::make_value(NullValue) {
  return state_.document ? yyjson_mut_null(state_.document) : nullptr;
}
JsonValue JsonDocument::make_value(NewObject) {
  return state_.document ? yyjson_mut_obj(state_.document) : nullptr;
}
JsonValue JsonDocument::make_value(NewArray) {
  return state_.document ? yyjson_mut_arr(state_.document) : nullptr;
}

JsonValue JsonDocument::make_value(const RawJson& v) {
  if (!state_.document) return nullptr;
  std::string scratch;
  // The text is converted only when its own read flags say GBK; the parsed document is freed once
  // copied into this one, so the value keeps no link to it.
  std::string_view text = (v.read_flags & LocalCodePage) ? as_utf8(v.text, scratch) : v.text;
  yyjson_doc* parsed = yyjson_read_opts(const_cast<char*>(text.data()), text.size(),
                                        read_flags_for(v.read_flags), nullptr, nullptr);
  if (!parsed) return nullptr;
  JsonValue copy = yyjson_val_mut_copy(state_.document, yyjson_doc_get_root(parsed));
  yyjson_doc_free(parsed);
  return copy;
}

JsonValue JsonDocument::make_value(const JsonDocument& other) {
  // A deep copy of the other content: nothing is shared with it afterwards.
  if (!state_.document || !other.state_.root) return nullptr;
  return deep_copy(state_.document, other.state_.root);
}

bool JsonDocument::SetText(std::string_view path, std::string_view value, JsonValue base) {
  // The slot is found or created before the value is converted and copied; a missing slot or
  // document writes nothing.
  JsonValue slot = slot_for_set(path, base);
  if (!slot || !state_.document) return false;
  std::string scratch;
  value = as_utf8(value, scratch);
  const char* copy = unsafe_yyjson_mut_strncpy(state_.document, value.data(), value.size());
  return copy && yyjson_mut_set_strn(slot, copy, value.size());
}

bool JsonDocument::SetInt(std::string_view path, std::int32_t value, JsonValue base) {
  // yyjson's setters return false for a null slot, so an unresolvable path fails without writing.
  return yyjson_mut_set_sint(slot_for_set(path, base), value);
}
bool JsonDocument::SetInt64(std::string_view path, std::int64_t value, JsonValue base) {
  return yyjson_mut_set_sint(slot_for_set(path, base), value);
}
bool JsonDocument::SetNumber(std::string_view path, double value, JsonValue base) {
  return yyjson_mut_set_real(slot_for_set(path, base), value);
}
bool JsonDocument::SetBool(std::string_view path, bool value, JsonValue base) {
  return yyjson_mut_set_bool(slot_for_set(path, base), value);
}
bool JsonDocument::SetNull(std::string_view path, JsonValue base) {
  return yyjson_mut_set_null(slot_for_set(path, base));
}

JsonValue JsonDocument::SetNewObject(std::string_view path, JsonValue base) {
  // Uses resolve, not slot_for_set, so no filter shortcut; whatever the slot held is replaced by
  // an empty object. With an empty path the base or root itself is emptied, as the overload
  // without arguments does.
  JsonValue slot = resolve(path, base, true);
  return yyjson_mut_set_obj(slot) ? slot : nullptr;
}
JsonValue JsonDocument::SetNewArray(std::string_view path, JsonValue base) {
  JsonValue slot = resolve(path, base, true);
  return yyjson_mut_set_arr(slot) ? slot : nullptr;
}
JsonValue JsonDocument::SetNewObject() {
  return SetNewObject({}, nullptr);
}
JsonValue JsonDocument::SetNewArray() {
  return SetNewArray({}, nullptr);
}

bool JsonDocument::SetJson(std::string_view path, std::string_view json_text,
                           std::uint32_t read_flags, JsonValue base) {
  // The text is parsed into this document, then deep-copied again by SetValueAt.
  return SetValueAt(path, make_value(RawJson{json_text, read_flags}), base);
}

bool JsonDocument::SetDocumentAt(std::string_view path, const JsonDocument& other, JsonValue base) {
  return SetValueAt(path, make_value(other), base);
}

bool JsonDocument::SetValueAt(std::string_view path, JsonValue value, JsonValue base) {
  if (!value || !state_.document) return false;
  JsonValue slot = resolve(path, base, true);
  // Setting a value onto its own slot succeeds without change.
  if (!slot || slot == value) return slot != nullptr;
  // Copy first: the value may live in another document, or contain the slot.
  JsonValue copy = deep_copy(state_.document, value);
  if (!copy) return false;
  // assign_value keeps the slot's sibling link: setting "a" to the root replaces a's content in
  // place, and the copy holds the old a, not itself.
  assign_value(slot, copy);
  return true;
}

JsonValue JsonDocument::array_at(std::string_view path, JsonValue base) {
  JsonValue slot = resolve(path, base, true);
  if (!slot) return nullptr;
  // A fresh slot from a missing path is null and becomes an empty array; any other non-array
  // fails.
  if (yyjson_mut_is_null(slot)) yyjson_mut_set_arr(slot);
  return yyjson_mut_is_arr(slot) ? slot : nullptr;
}

bool JsonDocument::place_element(std::string_view path, JsonValue base, Placement placement,
                                 std::size_t index, JsonValue value) {
  if (!value) return false;
  // Replacing never creates: the array must exist and the index must hold an element.
  if (placement == Placement::replace) {
    JsonValue array = resolve(path, base, false);
    return yyjson_mut_is_arr(array) && yyjson_mut_arr_replace(array, index, value) != nullptr;
  }
  JsonValue array = array_at(path, base);
  if (!array) return false;
  if (placement == Placement::append) return yyjson_mut_arr_append(array, value);
  return yyjson_mut_arr_insert(array, value, index);
}

// ---------------------------------------------------------------------------
// Removing and swapping at paths

bool JsonDocument::RemoveAt(std::string_view path, JsonValue base) {
  if (path.empty()) return false;  // the base itself has no container to leave
  std::string scratch;
  path = as_utf8(path, scratch);
  // The parent is everything before the last "/": "a/b~1c" removes member "b/c" of a, and a path
  // without "/" names a child of the base or root.
  size_t slash = path.rfind('/');
  std::string_view parent_path =
      slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  JsonValue parent = resolve_utf8(parent_path, base, false);
  if (!parent) return false;
  Token token;
  read_token(slash == std::string_view::npos ? path : path.substr(slash + 1), token);
  if (yyjson_mut_is_obj(parent)) {
    std::string_view name = token.name();
    return yyjson_mut_obj_remove_keyn(parent, key_data(name), name.size()) != nullptr;
  }
  size_t index = 0;
  // An array child is named by its raw digits only; "-" removes nothing.
  return yyjson_mut_is_arr(parent) && parse_index(token.raw, index) &&
         yyjson_mut_arr_remove(parent, index) != nullptr;
}

bool JsonDocument::SwapAt(std::string_view path_a, std::string_view path_b, JsonValue base) {
  // Both are resolved without creating; a missing one is passed on as null.
  return SwapValues(resolve(path_a, base, false), resolve(path_b, base, false));
}

bool JsonDocument::RemoveElements(std::string_view path, std::size_t index, std::size_t count,
                                  JsonValue base) {
  return RemoveItems(resolve(path, base, false), index, count);
}

}  // namespace lumora::json
