/*
 * Manages the list's items as uniquely owned TVornParamItem objects, each holding a back-pointer
 * to its list; move assignment and LoadFromString repoint that pointer when items change lists.
 * Every adder here (NewParam, PutValue, AddValue, AddTyped, CopyTo) goes through Add, so each new
 * item starts as ptInput before the caller sets anything else. Lookups by name use SameParamName
 * and return the first match, so when names repeat, later items can be reached only by index. The
 * string savers choose items by the bit of their ParamType in a ParamTypeSet and hand the work to
 * SaveStandard.
 */
#include "codec/param_list.h"

#include <algorithm>
#include <utility>

#include "platform/text_utils.h"

namespace qzt {

TVornParamList::TVornParamList(std::string_view text, int form) { LoadFromString(text, form); }

// Also used by the move constructor. The items' owner pointers are repointed below, or they would
// still name the moved-from list.
TVornParamList& TVornParamList::operator=(TVornParamList&& other) noexcept {
  if (this == &other) return *this;
  items_ = std::move(other.items_);
  other.items_.clear();
  nextId_ = other.nextId_;
  Options[0] = other.Options[0];
  Options[1] = other.Options[1];
  for (auto& item : items_) item->owner_ = this;  // items know their list
  return *this;
}

TVornParamItem& TVornParamList::Items(int index) {
  // The non-const overload goes through the const one, so the bounds check lives in one place.
  return const_cast<TVornParamItem&>(static_cast<const TVornParamList*>(this)->Items(index));
}

const TVornParamItem& TVornParamList::Items(int index) const {
  if (index < 0 || index >= Count())
    throw EVornParamException("Index " + std::to_string(index) + " Out of bounds");
  return *items_[index];
}

TVornParamItem& TVornParamList::Add() {
  items_.push_back(std::make_unique<TVornParamItem>(this));
  items_.back()->ParamType = ptInput;
  return *items_.back();
}

TVornParamItem& TVornParamList::NewParam(TFieldType dataType, std::string_view name, TVornParamType paramType) {
  TVornParamItem& item = Add();
  item.DataType = dataType;
  item.Name = std::string(name);
  item.ParamType = paramType;
  return item;
}

TVornParamItem* TVornParamList::LookupParam(std::string_view name) {
  return const_cast<TVornParamItem*>(std::as_const(*this).LookupParam(name));
}

const TVornParamItem* TVornParamList::LookupParam(std::string_view name) const {
  for (const auto& item : items_)
    if (SameParamName(item->Name, name)) return item.get();
  return nullptr;
}

TVornParamItem& TVornParamList::RequireParam(std::string_view name) {
  TVornParamItem* item = LookupParam(name);
  if (!item) throw EVornParamException("Parameter Not Found: " + std::string(name));
  return *item;
}

Variant TVornParamList::ValueOf(std::string_view name) {
  TVornParamItem* item = LookupParam(name);
  return item ? item->Value() : Variant(std::string());
}

void TVornParamList::PutValue(std::string_view name, const Variant& v) {
  if (TVornParamItem* item = LookupParam(name)) {
    item->SetValue(v);
    return;
  }
  TVornParamItem& item = Add();
  item.Name = std::string(name);
  item.SetValue(v);
}

TVornParamItem& TVornParamList::AddValue(const Variant& v) {
  TVornParamItem& item = Add();
  // Count is taken after the add, so the new item's own index is used. The first item of an empty
  // list is FastAdd0, and a fourth item is FastAdd3.
  item.Name = "FastAdd" + std::to_string(Count() - 1);
  item.SetValue(v);
  return item;
}

void TVornParamList::AddValues(std::initializer_list<Variant> values) {
  for (const Variant& v : values) AddValue(v);
}

TVornParamItem& TVornParamList::AddTyped(std::string_view name, TFieldType dataType, const Variant& v) {
  TVornParamItem& item = Add();
  item.Name = std::string(name);
  item.SetValue(v);
  // Set after SetValue, so the given type is the one the item keeps. Currency is then stored again
  // through SetAsCurrency.
  item.DataType = dataType;
  if (dataType == ftCurrency && !v.IsNullOrEmpty()) item.SetAsCurrency(v.ToCurrency());
  return item;
}

bool TVornParamList::RemoveParam(std::string_view name) {
  for (auto it = items_.begin(); it != items_.end(); ++it)
    if (SameParamName((*it)->Name, name)) {
      items_.erase(it);
      return true;
    }
  return false;
}

void TVornParamList::RemoveLast(int count) {
  // The count is clamped at both ends: a negative count removes nothing, and with 3 items a count
  // of 5 removes all 3.
  items_.resize(items_.size() - std::min(items_.size(), static_cast<size_t>(std::max(count, 0))));
}

void TVornParamList::CopyTo(TVornParamList& target, bool clearFirst, ParamTypeSet only) const {
  // Copying into itself returns at once, since clearing first would erase the source.
  if (&target == this) return;
  if (clearFirst) target.Clear();
  target.Options[0] = Options[0];
  target.Options[1] = Options[1];
  for (const auto& item : items_)
    if (only & (1u << item->ParamType)) target.Add().Assign(*item);
}

std::unique_ptr<TVornParamList> TVornParamList::Clone() const {
  auto copy = std::make_unique<TVornParamList>();
  CopyTo(*copy, false);
  return copy;
}

std::string TVornParamList::SaveToString(bool inputOnly) const {
  // Only ptInput and ptInputOutput items are kept when inputOnly is set.
  return SaveStandard(inputOnly ? ParamTypes({ptInput, ptInputOutput}) : AllParamTypes);
}

std::string TVornParamList::OutputsToString() const {
  return SaveStandard(OutputParamTypes);
}

}  // namespace qzt
