/*
 * Reads a template value by kind, decides its truth and builds records. Lists, maps and records
 * sit in the variant behind shared pointers to const, so the accessors lend raw pointers that hold
 * while some Value still shares the container. A record stores its values by position and points
 * to its RecordType, whose index_of turns a field name into that position.
 */
#include "lib/tmpl/value.h"

#include <cassert>

namespace halvora::tmpl {

Value Value::local_time(core::Instant t) {
  return Value(core::in_local_zone(t));
}

const List* Value::if_list() const {
  auto* p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? p->get() : nullptr;
}

const Map* Value::if_map() const {
  auto* p = std::get_if<std::shared_ptr<const Map>>(&v_);
  return p ? p->get() : nullptr;
}

const Record* Value::if_record() const {
  auto* p = std::get_if<std::shared_ptr<const Record>>(&v_);
  return p ? p->get() : nullptr;
}

const std::string* Value::if_text() const {
  // kind() is the variant's index, so the accessor used in each case cannot return null there;
  // this holds while the enumerators keep the order of the variant's alternatives.
  switch (kind()) {
    case Kind::kString:
      return if_string();
    case Kind::kSafeHtml:
      return &if_safe_html()->html;
    case Kind::kSafeUrl:
      return &if_safe_url()->url;
    case Kind::kSafeAttr:
      return &if_safe_attr()->attr;
    case Kind::kSafeCss:
      return &if_safe_css()->css;
    case Kind::kSafeJs:
      return &if_safe_js()->js;
    default:
      return nullptr;
  }
}

bool Value::truthy_other() const {
  switch (kind()) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return *if_bool();
    case Kind::kInt:
      return *if_int() != 0;
    case Kind::kDouble:
      // NaN compares unequal to 0.0 and so counts as true; -0.0 counts as false.
      return *if_double() != 0.0;
    case Kind::kString:
      return !if_string()->empty();
    case Kind::kTime:
      return true;
    case Kind::kList:
      return !if_list()->empty();
    case Kind::kMap:
      return !if_map()->empty();
    case Kind::kRecord:
      return true;
    case Kind::kSafeHtml:
    case Kind::kSafeUrl:
    case Kind::kSafeAttr:
    case Kind::kSafeCss:
    case Kind::kSafeJs:
      return !if_text()->empty();
  }
  return false;
}

std::shared_ptr<const RecordType> RecordType::make(std::string name,
                                                   std::vector<std::string> field_names) {
  // The constructor is private, which rules out make_shared; ownership by a shared_ptr is what
  // lets shared_from_this work later.
  return std::shared_ptr<const RecordType>(new RecordType(std::move(name), std::move(field_names)));
}

int RecordType::index_of(std::string_view field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return static_cast<int>(i);
  }
  return -1;
}

core::Result<Value> RecordType::make_value(std::vector<Value> fields) const {
  if (fields.size() > fields_.size()) {
    return core::fail("record " + name_ + ": " + std::to_string(fields.size()) + " values for " +
                      std::to_string(fields_.size()) + " fields");
  }
  // Padding uses default Values, which are null: {"u1"} for three field names becomes "u1", null,
  // null.
  fields.resize(fields_.size());
  return Value(Record{shared_from_this(), std::move(fields)});
}

Value RecordType::value(std::vector<Value> fields) const {
  assert(fields.size() <= fields_.size());
  // Where assert is compiled out, this also cuts a longer list: four values for three names lose
  // the last.
  fields.resize(fields_.size());
  return Value(Record{shared_from_this(), std::move(fields)});
}

}  // namespace halvora::tmpl
