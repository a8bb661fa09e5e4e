/*
 * Resolves JMap paths over its JsonDocument and builds the getters and setters on them. read_step
 * turns the path into member steps and 1-based index steps; walk reads one step ahead, so that
 * when creating it knows whether a missing value must become an array, an object or, at the end, a
 * null placeholder. Getters walk without creating; setters walk with creating and hand the slot
 * found to JsonDocument::SetValue.
 */
#include "json/jmap.h"

#include "text/gbk.h"

namespace lumora::json {

namespace {

struct Step {
  bool is_index = false;
  std::string_view name;
  std::size_t position = 0;  // 1-based, for an index step
};

enum class StepRead { end, step, malformed };

// The next "." or "[" at or after pos that is no GBK trail byte ("[" is one).
std::size_t find_separator(std::string_view path, std::size_t pos) {
  for (std::size_t i = pos; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '.' || c == '[') return i;
    // Skipping the byte after a lead byte keeps a trail byte equal to "[" inside the name; a lead
    // byte at the very end is read alone.
    if (text::is_gbk_lead_byte(c) && i + 1 < path.size()) ++i;
  }
  return std::string_view::npos;
}

// Reads the step at pos: "[n]", or a member name (after an optional ".").
StepRead read_step(std::string_view path, std::size_t& pos, Step& step) {
  if (pos >= path.size()) return StepRead::end;
  if (path[pos] == '[') {
    std::size_t close = path.find(']', pos + 1);
    // At most 18 digits, so the value cannot overflow 64 bits; "[]", "[x]" and "[0]" are
    // malformed. "info[3][1]" reads as the name info, then the indices 3 and 1.
    if (close == std::string_view::npos || close == pos + 1 || close - pos - 1 > 18)
      return StepRead::malformed;
    std::size_t value = 0;
    for (std::size_t i = pos + 1; i < close; ++i) {
      char c = path[i];
      if (c < '0' || c > '9') return StepRead::malformed;
      value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value == 0) return StepRead::malformed;  // counting starts at 1
    step = Step{true, {}, value};
    pos = close + 1;
    return StepRead::step;
  }
  // A name runs from after an optional "." to the next separator and may be empty, as between the
  // dots of "a..b".
  if (path[pos] == '.') ++pos;
  std::size_t end = find_separator(path, pos);
  if (end == std::string_view::npos) end = path.size();
  step = Step{false, path.substr(pos, end - pos), 0};
  pos = end;
  return StepRead::step;
}

}  // namespace

JsonValue JMap::walk(std::string_view path, bool create) const {
  if (path.starts_with("//")) path.remove_prefix(2);
  JsonValue current = document_.Root();
  std::size_t pos = 0;
  Step step;
  StepRead read = read_step(path, pos, step);
  // Setting "//data[1].url" on an empty map: data is missing and the next step indexes, so it
  // becomes an array; [1] equals size + 1 and appends an object because url follows; url is last
  // and is added as null for the setter to overwrite.
  while (current && read == StepRead::step) {
    Step following;
    StepRead next = read_step(path, pos, following);
    if (next == StepRead::malformed) return nullptr;
    // What a missing value becomes: the container the next step needs.
    auto make_missing = [&](JsonValue container, auto&& place) -> JsonValue {
      if (next == StepRead::end) return place(container, NullValue{});
      return following.is_index ? place(container, NewArray{}) : place(container, NewObject{});
    };
    // A null, including one set earlier, turns into the container this step needs, so a write can
    // go through it.
    if (create && yyjson_mut_is_null(current))
      step.is_index ? yyjson_mut_set_arr(current) : yyjson_mut_set_obj(current);
    JsonValue child = nullptr;
    if (!step.is_index) {
      child = JsonDocument::ObjectMember(current, step.name);
      if (!child && create && yyjson_mut_is_obj(current)) {
        child = make_missing(current, [&](JsonValue object, const auto& value) {
          return document_.SetMember(object, step.name, value, SetMode::add);
        });
      }
    } else {
      std::size_t size = yyjson_mut_arr_size(current);
      if (step.position <= size) {
        child = JsonDocument::ArrayItem(current, step.position - 1);
      } else if (create && yyjson_mut_is_arr(current) && step.position == size + 1) {
        child = make_missing(current, [&](JsonValue array, const auto& value) {
          return document_.SetItem(array, -1, value);
        });
      }
    }
    current = child;
    step = following;
    read = next;
  }
  return read == StepRead::malformed ? nullptr : current;
}

bool JMap::load(std::string_view json_text) {
  if (document_.Parse(json_text)) return true;
  // A failed parse leaves an empty object.
  document_.ResetToObject();
  return false;
}

bool JMap::load_utf8(std::string_view json_text) {
  // Flags 0 skip conversion and are kept by the document, so after a successful load_utf8 to_json
  // gives UTF-8 until the document is reset or parsed again.
  if (document_.Parse(json_text, 0)) return true;
  document_.ResetToObject();
  return false;
}

std::string JMap::get_text(std::string_view path) const {
  JsonValue value = walk(path, false);
  // Booleans are written here as "true" and "false".
  if (yyjson_mut_is_bool(value)) return yyjson_mut_get_bool(value) ? "true" : "false";
  return JsonDocument::ValueAs<std::string>(value);
}

std::int32_t JMap::get_int(std::string_view path) const {
  return JsonDocument::ValueAs<std::int32_t>(walk(path, false));
}

std::int64_t JMap::get_int64(std::string_view path) const {
  return JsonDocument::ValueAs<std::int64_t>(walk(path, false));
}

std::size_t JMap::count(std::string_view path) const {
  return JsonDocument::ValueSize(walk(path, false));
}

template <typename T>
bool JMap::set_value(std::string_view path, const T& value) {
  JsonValue slot = walk(path, true);
  return slot && document_.SetValue(slot, value);
}

bool JMap::set_int(std::string_view path, std::int32_t value) {
  return set_value(path, value);
}

bool JMap::set_int64(std::string_view path, std::int64_t value) {
  return set_value(path, value);
}

bool JMap::set_text(std::string_view path, std::string_view value) {
  return set_value(path, value);
}

std::string JMap::to_json() const {
  return document_.ToText(0);
}

void JMap::clear() {
  document_.ResetToObject();
}

}  // namespace lumora::json
