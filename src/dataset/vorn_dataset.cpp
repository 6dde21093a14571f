/*
 * Implements an in-memory dataset whose records are raw byte buffers laid out by a field layout
 * built from "name,type,size" definition lines, plus a blob stream that edits a field's value as a
 * string. Records are owned by a natural-order vector, found by id through a map, and shown
 * through either that vector or the Order of the selected index. Editing goes through a separate
 * edit buffer: InternalEdit or InternalInsert fill it, InternalSetData writes into it, and
 * InternalPost or InternalCancel commit or discard it, keeping indexes, ids and blob contents in
 * step. Compiled constraints, default expressions, aggregates, filters, master/detail links and
 * copying from another dataset are built on that store.
 */
#include "dataset/vorn_dataset.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/number_text.h"
#include "platform/result_limit.h"
#include "platform/text_encoding.h"
#include "platform/text_utils.h"

namespace qzt {
namespace {

// Built once on first use and kept in a function-local static, so each throw reuses the same
// converted message text.
const std::string& NotEditingText() {
  static const std::string s = Utf8ToCp949("데이터셋이 수정 또는 저장 모드가 아닙니다");
  return s;
}

const std::string& NoBookmarkText() {
  static const std::string s = Utf8ToCp949("북마크가 없습니다");
  return s;
}

// Lets a stored definition and a persistent field match when both are integer types of different
// widths, not only when the types are identical.
bool SameIntegerFamily(TFieldType a, TFieldType b) { return a == b || (IsIntegerType(a) && IsIntegerType(b)); }

// Keys under which compiled constraints and defaults are kept.
std::string RecordKey(const char* kind, size_t i) { return "\xFF" + std::string(kind) + std::to_string(i); }
// Record keys start with the 0xFF byte and field keys put it between the upper-cased name and the
// kind, so record 0's "CC" key is "\xFFCC0" while field "a"'s is "A\xFFCC"; upper-casing makes
// field lookups case-insensitive.
std::string FieldKey(const std::string& field, const char* kind) { return UpperCase(field) + "\xFF" + kind; }

}  // namespace

// ---- auto-created calculated fields ----

void TAutoCreateCalcField::SetActive(bool v) {
  // Only turning the field on needs a name; it can be turned off with an empty name.
  if (v && Trim(FieldName).empty()) throw EDatabaseError(Utf8ToCp949("파일이름이 필요합니다"));
  active_ = v;
}

void TAutoCreateCalcField::SetDataType(TAutoCreateCalcFieldType t) {
  // The size is reset to 20 only when switching into a string kind from a non-string kind;
  // switching between the two string kinds keeps the size already set.
  if ((t == cfString || t == cfWideString) && type_ != cfString && type_ != cfWideString) Size = 20;
  type_ = t;
}

TFieldType TAutoCreateCalcField::FieldType() const {
  static const TFieldType kTypes[] = {ftString, ftInteger, ftSmallint, ftWord, ftFloat, ftCurrency, ftBCD,
                                      ftFMTBcd, ftBoolean, ftDateTime, ftDate, ftTime, ftLargeint, ftWideString};
  // The enum's ordinal picks the entry, so the table order must follow the declaration order of
  // TAutoCreateCalcFieldType.
  return kTypes[type_];
}

TAutoCreateCalcField& TAutoCreateCalcFields::Add() {
  Items.emplace_back();
  // The counter only grows, so names stay distinct within this collection even after items are
  // removed, though a user may still rename one to a clash.
  Items.back().FieldName = "AutoCalc" + std::to_string(++next_);
  return Items.back();
}

TVornIndex* TVornIndexes::Find(const std::string& name) {
  // Comparison ignores case; the first match wins when two indexes share a name.
  for (auto& i : Items)
    if (SameText(i.Name, name)) return &i;
  return nullptr;
}

// ---- blob stream ----

TVornBlobStream::TVornBlobStream(TField& field, TBlobStreamMode mode) : field_(field), mode_(mode) {
  // Write mode starts from an empty buffer so the field's old value is replaced, not overwritten
  // in place; read and read/write modes start from the current value.
  if (mode != TBlobStreamMode::bmWrite) Data = field.AsString();
}

TVornBlobStream::~TVornBlobStream() {
  try {
    Commit();
  } catch (...) {  // a destructor must not throw; Commit() reports errors to callers that call it
  }
}

size_t TVornBlobStream::Read(char* buf, size_t n) {
  // A Position past the end gives a count of 0 instead of wrapping, because the remaining size is
  // clamped first.
  n = std::min(n, Data.size() - std::min(Position, Data.size()));
  std::memcpy(buf, Data.data() + Position, n);
  Position += n;
  return n;
}

void TVornBlobStream::Write(std::string_view bytes) {
  if (mode_ == TBlobStreamMode::bmRead) throw EDatabaseError("Cannot write to a blob opened for reading");
  // Writing past the end pads the gap with NUL bytes, as std::string::resize does.
  if (Position > Data.size()) Data.resize(Position);
  // Overwrites as many existing bytes as are available and inserts the rest: with Data "abcdef",
  // Position 4 and bytes "XYZ", two bytes are replaced and one appended, giving "abcdXYZ" and
  // Position 7.
  Data.replace(Position, std::min(bytes.size(), Data.size() - Position), bytes);
  Position += bytes.size();
  dirty_ = true;
}

void TVornBlobStream::Commit() {
  // Nothing written means no assignment, so opening a stream just to read never marks the field
  // changed.
  if (!dirty_) return;
  // The flag is cleared before the assignment so the destructor's own Commit does not write the
  // same data a second time.
  dirty_ = false;
  field_.SetAsString(Data);
}

// ---- the dataset ----

TVornCustomDataSet::TVornCustomDataSet(std::string name) : TDataSet(std::move(name)) {}

TVornCustomDataSet::~TVornCustomDataSet() {
  // The master link is dropped before closing so the master no longer calls back into a dataset
  // that is being torn down.
  SetMasterSource(nullptr);
  try {
    Close();
  } catch (...) {  // closing in a destructor: handlers may throw, nothing can be done about it here
  }
}

TFieldDef TVornCustomDataSet::ParseFastField(std::string_view line) {
  TFieldDef d;
  // Both commas are searched from the right so a name that itself contains commas stays whole:
  // "A,B,3,20" gives name "A,B", type ordinal 3 and size 20.
  const size_t c2 = line.rfind(',');
  // With one comma or none, or a comma only at the start, c1 stays npos and the whole line is
  // taken as the name with default type and size.
  const size_t c1 = c2 == std::string_view::npos || c2 == 0 ? std::string_view::npos : line.rfind(',', c2 - 1);
  if (c1 == std::string_view::npos) {
    d.Name = std::string(line);
    return d;
  }
  d.Name = std::string(line.substr(0, c1));
  // Non-numeric type or size text falls back to 0 through StrToInt64Def.
  d.DataType = FieldTypeFromOrdinal(StrToInt64Def(line.substr(c1 + 1, c2 - c1 - 1), 0));
  d.Size = static_cast<int32_t>(StrToInt64Def(line.substr(c2 + 1), 0));
  // A GUID field's size is forced to 38 whatever the line says, matching what AddFastField writes.
  if (d.DataType == ftGuid) d.Size = 38;
  return d;
}

void TVornCustomDataSet::AddFastField(std::string_view name, TFieldType type, int32_t size) {
  // Writes the type as its ordinal so ParseFastField can read it back with FieldTypeFromOrdinal.
  FastFields.push_back(std::string(name) + "," + std::to_string(type) + "," +
                       std::to_string(type == ftGuid ? 38 : size));
}

void TVornCustomDataSet::InternalOpen() {
  // Definition lines come first; only when none were given are they derived, and then only from
  // fkData persistent fields, so calculated and lookup fields never get storage.
  if (FastFields.empty()) {
    // No definition lines: one per persistent data field, or per field definition given.
    if (HasPersistentFields()) {
      for (int i = 0; i < FieldCount(); ++i)
        if (Fields(i).FieldKind == fkData) AddFastField(Fields(i).FieldName, Fields(i).DataType, Fields(i).Size);
    } else {
      for (const TFieldDef& d : FieldDefs) AddFastField(d.Name, d.DataType, d.Size);
    }
  }
  std::vector<TFieldDef> defs;
  for (const std::string& line : FastFields) defs.push_back(ParseFastField(line));
  if (HasPersistentFields()) {
    if (defs.empty()) {
      // With no definitions at all, persistent fields are dropped rather than checked.
      ClearFields();
    } else {
      for (int i = 0; i < FieldCount(); ++i) {
        const TField& f = Fields(i);
        if (f.FieldKind != fkData) continue;
        // Each persistent data field must have a definition with the same name (case-insensitive)
        // and a compatible type; extra definitions without a field are allowed.
        auto it = std::find_if(defs.begin(), defs.end(), [&](const TFieldDef& d) {
          return SameText(d.Name, f.FieldName) && SameIntegerFamily(d.DataType, f.DataType);
        });
        // The first unmatched field aborts the open before FieldDefs or the layout are touched.
        if (it == defs.end()) throw EDatabaseError(Name + ":Field '" + f.FieldName + "' not found");
      }
    }
  }
  // Required flags set on field definitions survive the rebuild.
  for (TFieldDef& d : defs)
    for (const TFieldDef& old : FieldDefs)
      if (SameText(old.Name, d.Name)) d.Required = old.Required;
  // From here FieldDefs matches the definition lines, so the layout built next has one entry per
  // line in that order, which FieldNo - 1 indexes.
  FieldDefs = std::move(defs);
  // Records of another structure stay in the store; reading them reports the mismatch.
  layout_.Build(FieldDefs);
  // cur_ is cleared because record pointers from before the rebuild are not tied to the new
  // layout.
  hasStore_ = true;
  cur_ = nullptr;
}

void TVornCustomDataSet::CreateFields() {
  // Auto-created fields are appended after the base fields, so they always sit at the end and
  // InternalClose can trim them by count.
  TDataSet::CreateFields();
  autoCalcCount_ = 0;
  for (const TAutoCreateCalcField& a : AutoCreateCalcFields.Items) {
    if (!a.Active()) continue;
    fields_.push_back(std::make_unique<TField>(this, a.FieldName, a.FieldType(), a.Size, fkCalculated));
    fields_.back()->Visible = a.Visible;
    fields_.back()->Index = FieldCount() - 1;
    ++autoCalcCount_;
  }
  // One calculated slot per field, counting the ones just appended.
  calcValues_.assign(fields_.size(), Variant::Null());
  // Constraints compile against the full field list, so expressions may name auto-created fields.
  CompileConstraints();
  for (auto& index : Indexes.Items)
    if (!index.Complete || index.Order.size() != natural_.size()) RebuildIndex(index);
  SelectIndex();
}

void TVornCustomDataSet::InternalClose() {
  // Only with persistent fields do the appended auto-created fields need removing here; the count
  // keeps the original persistent fields.
  if (HasPersistentFields()) fields_.resize(fields_.size() - autoCalcCount_);
  autoCalcCount_ = 0;
  constraints_.clear();
  filter_.reset();
  compiledFilter_.clear();
  cur_ = nullptr;
  editing_ = nullptr;
}

void TVornCustomDataSet::CompileConstraints() {
  constraints_.clear();
  // Wraps compile errors with a message naming what failed and the compiler's own text in
  // brackets.
  auto compile = [&](const std::string& key, const std::string& text, const std::string& failure) {
    try {
      constraints_[key] = std::make_unique<TVornExpression>(text, *this, 0);
    } catch (const Exception& e) {
      throw EDatabaseError(failure + "\n[" + e.Message + "]");
    }
  };
  for (size_t i = 0; i < Constraints.size(); ++i) {
    const TCheckConstraint& c = Constraints[i];
    if (!Trim(c.CustomConstraint).empty())
      compile(RecordKey("CC", i), c.CustomConstraint, "Failed to compile custom record constraint");
    if (!Trim(c.ImportedConstraint).empty()) {
      try {
        compile(RecordKey("CI", i), c.ImportedConstraint, "Failed to compile imported record constraint");
      } catch (const EDatabaseError&) {
        // An imported constraint that came from the dictionary and fails to compile is left out of
        // constraints_; CheckConstraints then skips it because its key is absent.
        if (!c.FromDictionary) throw;  // a failing constraint from the dictionary is skipped
      }
    }
  }
  // Field keys are compiled for every field, so CheckConstraints and DoOnNewRecord can expect a
  // key wherever the field's text is non-blank.
  for (int i = 0; i < FieldCount(); ++i) {
    const TField& f = Fields(i);
    const std::string prefix = "Failed to compile field [" + f.FieldName + "] ";
    if (!Trim(f.CustomConstraint).empty())
      compile(FieldKey(f.FieldName, "CC"), f.CustomConstraint, prefix + "custom constraint");
    if (!Trim(f.ImportedConstraint).empty())
      compile(FieldKey(f.FieldName, "CI"), f.ImportedConstraint, prefix + "imported constraint");
    if (!Trim(f.DefaultExpression).empty())
      compile(FieldKey(f.FieldName, "D"), f.DefaultExpression, prefix + "default expression");
  }
}

void TVornCustomDataSet::CheckConstraints() {
  auto check = [&](const std::string& key, const std::string& failure) {
    auto it = constraints_.find(key);
    // A non-blank constraint text with no compiled entry means the text changed after
    // CompileConstraints ran.
    if (it == constraints_.end()) throw EDatabaseError("Check expression does not found");
    bool ok = false;
    try {
      ok = it->second->IsTrue();
    } catch (const Exception&) {
      // An expression that throws while evaluating counts as a failed check, not as a separate
      // error.
      ok = false;
    }
    if (!ok) throw EDatabaseError(failure);
  };
  // Field constraints are checked before record constraints, and the first failure stops the post.
  for (int i = 0; i < FieldCount(); ++i) {
    const TField& f = Fields(i);
    const std::string prefix = "Field [" + f.DisplayName() + "] ";
    if (!Trim(f.CustomConstraint).empty())
      check(FieldKey(f.FieldName, "CC"), prefix + "custom constraint failed.\n[" + f.ConstraintErrorMessage + "]");
    if (!Trim(f.ImportedConstraint).empty())
      check(FieldKey(f.FieldName, "CI"), prefix + "imported constraint failed.\n[" + f.ConstraintErrorMessage + "]");
  }
  for (size_t i = 0; i < Constraints.size(); ++i) {
    const TCheckConstraint& c = Constraints[i];
    if (!Trim(c.CustomConstraint).empty())
      check(RecordKey("CC", i), "Record custom constraint failed.\n[" + c.ErrorMessage + "]");
    // Record imported constraints are skipped when not compiled, which is how dictionary
    // constraints that failed to compile are tolerated.
    if (!Trim(c.ImportedConstraint).empty() && constraints_.count(RecordKey("CI", i)))
      check(RecordKey("CI", i), "Record imported constraint failed.\n[" + c.ErrorMessage + "]");
  }
}

void TVornCustomDataSet::DoOnNewRecord() {
  for (int i = 0; i < FieldCount(); ++i) {
    TField& f = Fields(i);
    // Fields with a blank default expression keep the values the new record already has.
    if (Trim(f.DefaultExpression).empty()) continue;
    auto it = constraints_.find(FieldKey(f.FieldName, "D"));
    if (it == constraints_.end())
      throw EDatabaseError("Default expression for field [" + f.FieldName + "] does not found");
    try {
      // Defaults are assigned before the inherited handler runs, so the user's OnNewRecord sees
      // them and can overwrite them.
      f.SetAsVariant(it->second->Evaluate());
    } catch (const Exception& e) {
      throw EDatabaseError("Default expression evaluation for field [" + f.FieldName + "] failed.\n[" + e.Message +
                           "])");
    }
  }
  TDataSet::DoOnNewRecord();
}

void TVornCustomDataSet::DoBeforePost() {
  // The inherited BeforePost handler runs first, so values it sets are included in the constraint
  // checks.
  TDataSet::DoBeforePost();
  if (!constraints_.empty()) CheckConstraints();
}

// ---- order and positions ----

const TVornIndex* TVornCustomDataSet::CurrentIndex() const {
  return currentIndex_ >= 0 ? &Indexes.Items[currentIndex_] : nullptr;
}

size_t TVornCustomDataSet::OrderSize() const {
  const TVornIndex* i = CurrentIndex();
  // A selected natural index has an empty Order, so the natural vector's size is used for it as
  // for no index.
  return i && !(i->Options & ioNatural) ? i->Order.size() : natural_.size();
}

TVornRecord* TVornCustomDataSet::At(int64_t pos) const {
  const TVornIndex* i = CurrentIndex();
  // No bounds check: callers must first confirm pos with InternalHasRecord or OrderSize.
  if (i && !(i->Options & ioNatural)) return i->Order[pos];
  return natural_[pos].get();
}

int64_t TVornCustomDataSet::InternalRecordCount() { return static_cast<int64_t>(OrderSize()); }

bool TVornCustomDataSet::InternalHasRecord(int64_t pos) { return pos >= 0 && static_cast<size_t>(pos) < OrderSize(); }

// An out-of-range position leaves no current record instead of failing.
void TVornCustomDataSet::InternalSetCurrent(int64_t pos) { cur_ = InternalHasRecord(pos) ? At(pos) : nullptr; }

TVornRecord* TVornCustomDataSet::FindRecord(int32_t id) {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

int64_t TVornCustomDataSet::PositionOf(const TVornRecord* r) const {
  if (!r) return -1;
  const size_t n = OrderSize();
  // The stored order is usually by id: try the position id - 1 first.
  if (r->Id >= 1 && static_cast<size_t>(r->Id - 1) < n && At(r->Id - 1) == r) return r->Id - 1;
  // The fallback is a linear scan, needed after deletes, inserts in the middle or under a sorted
  // index.
  for (size_t p = 0; p < n; ++p)
    if (At(static_cast<int64_t>(p)) == r) return static_cast<int64_t>(p);
  // -1 also results when the record belongs to the store but the current order lacks it, such as
  // an index left incomplete.
  return -1;
}

int64_t TVornCustomDataSet::PositionOfId(int32_t id) { return PositionOf(FindRecord(id)); }

int32_t TVornCustomDataSet::CurrentRecordId() const { return cur_ ? cur_->Id : 0; }

namespace {

// Ids are 32-bit but counted in 64 bits so the step past the largest id can be detected instead of
// wrapping.
constexpr int64_t kLargestId = std::numeric_limits<int32_t>::max();

int32_t CheckedId(int64_t id, const char* what) {
  if (id > kLargestId) throw EDatabaseError(std::string("No ") + what + " id is left in the dataset");
  return static_cast<int32_t>(id);
}

}  // namespace

int32_t TVornCustomDataSet::NextRecordId() const {
  int64_t id = nextId_;
  while (id <= kLargestId && byId_.count(static_cast<int32_t>(id))) ++id;
  return CheckedId(id, "record");
}

int32_t TVornCustomDataSet::TakeId() {
  const int32_t id = NextRecordId();
  // The next search starts just above the id handed out.
  nextId_ = int64_t{id} + 1;
  return id;
}

TBookmark TVornCustomDataSet::InternalBookmark(int64_t pos) {
  const int32_t id = At(pos)->Id;
  // The bookmark is the 4 raw bytes of the id in native byte order, so it stays valid when the
  // record moves in the order.
  return TBookmark(reinterpret_cast<const char*>(&id), 4);
}

int64_t TVornCustomDataSet::InternalFindBookmark(const TBookmark& bookmark) {
  int32_t id = 0;
  // A bookmark of any other length cannot have come from this dataset.
  if (bookmark.size() != 4) throw EVornBookMarkError(NoBookmarkText());
  std::memcpy(&id, bookmark.data(), 4);
  const int64_t p = PositionOfId(id);
  // A deleted record's id is no longer in byId_, so its bookmark is rejected here.
  if (p < 0) throw EVornBookMarkError(NoBookmarkText());
  return p;
}

// ---- indexes ----

void TVornCustomDataSet::CheckComparable(const TVornIndex& index) const {
  for (const std::string& name : SplitFieldNames(index.Fields)) {
    const TField& f = FieldByName(name);
    // Only stored scalar fields with a fixed data size can be sorted; blobs, byte fields and
    // calculated fields are refused before any sort starts.
    if (f.FieldKind != fkData || f.IsBlob() || f.DataType == ftBytes || f.DataType == ftVarBytes ||
        FieldDataSize(f.DataType, f.Size) == 0)
      DatabaseError("Comparison is not supported for field '" + f.FieldName + "'");
  }
}

int TVornCustomDataSet::CompareRecords(const TVornIndex& index, const TVornRecord& a, const TVornRecord& b) const {
  for (const std::string& name : SplitFieldNames(index.Fields)) {
    const TField& f = FieldByName(name);
    const TVornFieldEntry& e = layout_.Entries()[f.FieldNo - 1];
    const bool ha = layout_.HasValue(a.Data, e.FieldNo), hb = layout_.HasValue(b.Data, e.FieldNo);
    int c = 0;
    if (!ha || !hb) {
      // A null sorts before any value, and two nulls compare equal so the next key field decides.
      c = ha == hb ? 0 : (ha ? 1 : -1);  // nulls first
    } else {
      const Variant va = layout_.Read(a.Data, e), vb = layout_.Read(b.Data, e);
      if (IsStringType(e.DataType)) {
        std::string x = va.ToString(), y = vb.ToString();
        if (index.Options & ioCaseInsensitive) {
          x = UpperCase(x);
          y = UpperCase(y);
        }
        // Strings compare byte by byte, after upper-casing both sides when the index is
        // case-insensitive.
        c = x < y ? -1 : x > y ? 1 : 0;
      } else if (e.DataType == ftLargeint || e.DataType == ftBCD) {
        // BCD values are compared through their currency form as 64-bit integers, avoiding the
        // rounding a double comparison could bring.
        const int64_t x = e.DataType == ftBCD ? va.ToCurrency() : va.ToInt64();
        const int64_t y = e.DataType == ftBCD ? vb.ToCurrency() : vb.ToInt64();
        c = x < y ? -1 : x > y ? 1 : 0;
      } else if (e.DataType == ftFMTBcd) {
        const double x = va.ToDouble(), y = vb.ToDouble();
        c = x < y ? -1 : x > y ? 1 : 0;
      } else if (e.DataType == ftTimeStamp) {
        const double x = va.ToDateTime(), y = vb.ToDateTime();
        c = x < y ? -1 : x > y ? 1 : 0;
      } else {
        const double x = va.ToDouble(), y = vb.ToDouble();
        c = x < y ? -1 : x > y ? 1 : 0;
      }
    }
    // The first differing field decides, and descending flips every field's result: with keys (A,
    // B) descending, (1, 2) comes after (1, 1).
    if (c != 0) return index.Options & ioDescending ? -c : c;
  }
  // 0 means every key field is equal, which the unique check in IndexInsert relies on.
  return 0;
}

void TVornCustomDataSet::RebuildIndex(TVornIndex& index) {
  index.Order.clear();
  if (index.Options & ioNatural) return;
  CheckComparable(index);
  index.Order.reserve(natural_.size());
  for (const auto& r : natural_) index.Order.push_back(r.get());
  // A stable sort keeps records with equal keys in natural order, so ties show in insertion order.
  std::stable_sort(index.Order.begin(), index.Order.end(),
                   [&](const TVornRecord* a, const TVornRecord* b) { return CompareRecords(index, *a, *b) < 0; });
  index.Complete = true;
}

void TVornCustomDataSet::IndexInsert(TVornIndex& index, TVornRecord* r) {
  if (index.Options & ioNatural) return;
  // A non-maintained index gets no new entry; it is only marked incomplete, to be rebuilt when
  // selected or on CreateFields.
  if (index.Options & ioNonMaintained) {
    index.Complete = false;
    return;
  }
  // upper_bound places the record after all records with an equal key, matching the stable order
  // RebuildIndex produces.
  auto it = std::upper_bound(index.Order.begin(), index.Order.end(), r,
                             [&](const TVornRecord* a, const TVornRecord* b) { return CompareRecords(index, *a, *b) < 0; });
  // Because the record lands after its equals, any duplicate key sits right before it, so checking
  // that one neighbour is enough.
  if ((index.Options & (ioUnique | ioPrimary)) && it != index.Order.begin() && CompareRecords(index, **(it - 1), *r) == 0)
    DatabaseError("Key violation");
  index.Order.insert(it, r);
}

void TVornCustomDataSet::IndexRemove(TVornIndex& index, TVornRecord* r) {
  // Search is by pointer, and a record not in the Order is ignored, as with a natural index whose
  // Order is empty.
  auto it = std::find(index.Order.begin(), index.Order.end(), r);
  if (it != index.Order.end()) index.Order.erase(it);
}

void TVornCustomDataSet::AddIndex(const std::string& name, const std::string& fields, TVornIndexOptions options) {
  // Both reserved names are handled by SelectIndex itself, so user indexes may not take them.
  if (SameText(name, DefaultIndexName) || SameText(name, NaturalIndexName))
    DatabaseError("Index name '" + name + "' is reserved");
  TVornIndex index;
  index.Name = name;
  index.Fields = fields;
  index.Options = options;
  // Rebuilding before the index is added means a field that cannot be compared leaves Indexes
  // unchanged.
  if (Active()) RebuildIndex(index);
  Indexes.Items.push_back(std::move(index));
  if (Active()) SelectIndex();
}

void TVornCustomDataSet::SetIndexesActive(bool active) {
  if (Indexes.Active == active) return;
  Indexes.Active = active;
  // Indexes that went stale while maintenance was off are all rebuilt when it is turned back on.
  if (active && Active()) {
    for (auto& index : Indexes.Items) RebuildIndex(index);
    Resync();
  }
}

void TVornCustomDataSet::SelectIndex() {
  // Remembers the current record by id so the cursor can return to it under the new order; 0 means
  // none.
  const int32_t id = cur_ ? cur_->Id : 0;
  // -1 stands for natural order when neither a field list nor a usable index name is set.
  currentIndex_ = -1;
  if (!indexFieldNames_.empty()) {
    TVornIndex* d = Indexes.Find(DefaultIndexName);
    if (!d) {
      Indexes.Items.push_back(TVornIndex{DefaultIndexName, indexFieldNames_, 0, false, {}});
      // The pointer is taken after push_back because the push may move every index in the vector.
      d = &Indexes.Items.back();
    }
    if (d->Fields != indexFieldNames_ || !d->Complete) {
      d->Fields = indexFieldNames_;
      if (Active()) RebuildIndex(*d);
    }
    // The selection is kept as an offset into Items, since pointers into the vector do not survive
    // later additions.
    currentIndex_ = static_cast<int>(d - Indexes.Items.data());
  } else if (!indexName_.empty() && !SameText(indexName_, NaturalIndexName)) {
    TVornIndex* i = Indexes.Find(indexName_);
    // An unknown name is an error, while the natural index name, or an empty name, selects natural
    // order.
    if (!i) DatabaseError("Index '" + indexName_ + "' not found");
    if (!i->Complete && Active()) RebuildIndex(*i);
    currentIndex_ = static_cast<int>(i - Indexes.Items.data());
  }
  if (Active() && State() == dsBrowse) {
    const int64_t p = id ? PositionOfId(id) : -1;
    // The cursor goes back to the remembered record, or to the first position when it had none or
    // is no longer in the order.
    SetCurrent(p >= 0 ? p : 0);
    Resync();
    DataEvent();
  }
}

void TVornCustomDataSet::SetIndexName(const std::string& name) {
  if (Active()) CheckBrowseMode();
  // Setting an index name clears the field list and vice versa, since SelectIndex gives the field
  // list priority.
  indexName_ = name;
  indexFieldNames_.clear();
  SelectIndex();
}

void TVornCustomDataSet::SetIndexFieldNames(const std::string& names) {
  if (Active()) CheckBrowseMode();
  indexFieldNames_ = names;
  indexName_.clear();
  SelectIndex();
}

// ---- aggregates ----

Variant TVornCustomDataSet::AggregateValue(const std::string& name) {
  auto it = std::find_if(Aggregates.Items.begin(), Aggregates.Items.end(),
                         [&](const TVornAggregate& a) { return SameText(a.Name, name); });
  if (it == Aggregates.Items.end()) DatabaseError("Aggregate '" + name + "' not found");
  const TVornAggregate& agg = *it;
  // An inactive aggregate or a closed dataset yields null instead of an error.
  if (!agg.Active || !Active()) return Variant::Null();
  const TField& f = FieldByName(agg.FieldName);
  const TVornFieldEntry& e = layout_.Entries().at(f.FieldNo - 1);
  // The group: records equal to the current one on the first GroupingLevel fields of the index.
  std::vector<const TVornFieldEntry*> group;
  // Grouping only applies with both a level and a named index; an unknown index name quietly means
  // no grouping.
  if (agg.GroupingLevel > 0 && !agg.IndexName.empty()) {
    if (TVornIndex* index = Indexes.Find(agg.IndexName)) {
      const auto names = SplitFieldNames(index->Fields);
      // A level larger than the index's field count is capped at that count.
      for (int k = 0; k < agg.GroupingLevel && k < static_cast<int>(names.size()); ++k)
        group.push_back(&layout_.Entries().at(FieldByName(names[k]).FieldNo - 1));
    }
  }
  const std::string* current = cur_ ? &cur_->Data : nullptr;
  int64_t count = 0;
  double sum = 0;
  Variant best = Variant::Null();
  // Every stored record is scanned in natural order, with no regard to filters or the current
  // index.
  for (const auto& r : natural_) {
    if (!group.empty()) {
      // With grouping but no current record there is no group to match, so the result is null.
      if (!current) return Variant::Null();
      bool same = true;
      for (const TVornFieldEntry* g : group)
        same = same && layout_.HasValue(r->Data, g->FieldNo) == layout_.HasValue(*current, g->FieldNo) &&
               layout_.Read(r->Data, *g) == layout_.Read(*current, *g);
      if (!same) continue;
    }
    // Nulls are skipped entirely, so count is the number of non-null values: values 2, null and 4
    // give count 2, sum 6 and average 3.
    if (!layout_.HasValue(r->Data, e.FieldNo)) continue;
    const Variant v = layout_.Read(r->Data, e);
    ++count;
    if (agg.Kind == akSum || agg.Kind == akAvg) sum += v.ToDouble();
    if (agg.Kind == akMin || agg.Kind == akMax) {
      const bool text = IsStringType(e.DataType);
      // Min and max compare text fields as strings and all others as doubles; the first non-null
      // value seeds best.
      const bool better = best.IsNull() ||
                          (text ? (agg.Kind == akMin ? v.ToString() < best.ToString() : v.ToString() > best.ToString())
                                : (agg.Kind == akMin ? v.ToDouble() < best.ToDouble() : v.ToDouble() > best.ToDouble()));
      if (better) best = v;
    }
  }
  switch (agg.Kind) {
    case akCount: return Variant(count);
    // Sum and average of no values are null, not 0.
    case akSum: return count ? Variant(sum) : Variant::Null();
    case akAvg: return count ? Variant(sum / count) : Variant::Null();
    // Min and max return the best value found, which stays null when every value was null.
    default: return best;
  }
}

// ---- filters and master/detail ----

namespace {

class MasterLink : public TDataLink {
 public:
  MasterLink(TVornCustomDataSet& detail, std::function<void()> forget) : detail_(detail), forget_(std::move(forget)) {}
  // Any scroll, data change or open/close of the master sends a browsing detail back to its first
  // record, so it re-reads under the new master values.
  void DataSetScrolled() override { Refresh(); }
  void DataSetChanged() override { Refresh(); }
  void ActiveChanged() override { Refresh(); }
  // When the master is destroyed the detail's master pointers are cleared, so later calls do not
  // reach a freed dataset.
  void DataSetDestroyed() override { forget_(); }

 private:
  void Refresh() {
    if (detail_.Active() && detail_.State() == dsBrowse) detail_.First();
  }
  TVornCustomDataSet& detail_;
  std::function<void()> forget_;
};

}  // namespace

void TVornCustomDataSet::SetMasterSource(TDataSource* source) {
  // Walks the chain of masters through datasets of this class; a master of another class ends the
  // walk, so only cycles made of these datasets are found.
  for (TDataSource* s = source; s && s->DataSet;) {
    if (s->DataSet == this) DatabaseError("Circular Reference to DataSource");
    auto* v = dynamic_cast<TVornCustomDataSet*>(s->DataSet);
    s = v ? v->masterSource_ : nullptr;
  }
  // The old link is detached from the old master before it is released.
  if (master_ && masterLink_) master_->RemoveDataLink(masterLink_.get());
  masterLink_.reset();
  masterSource_ = source;
  master_ = source ? source->DataSet : nullptr;
  if (master_) {
    masterLink_ = std::make_unique<MasterLink>(*this, [this] {
      master_ = nullptr;
      masterSource_ = nullptr;
    });
    master_->AddDataLink(masterLink_.get());
  }
}

bool TVornCustomDataSet::HasRecordFilter() const {
  // A master with master fields filters records just as a Filter text does, so the base class
  // treats the dataset as filtered.
  return TDataSet::HasRecordFilter() || (Filtered && !Trim(Filter).empty()) || (master_ && !MasterFields.empty());
}

bool TVornCustomDataSet::RecordVisible() {
  if (master_ && !MasterFields.empty()) {
    TDataSet& master = *master_;
    // A closed or empty master shows no detail records at all.
    if (!master.Active() || master.IsEmpty()) return false;
    const auto masterNames = SplitFieldNames(MasterFields);
    auto detailNames = SplitFieldNames(indexFieldNames_);
    if (detailNames.empty() && CurrentIndex()) detailNames = SplitFieldNames(CurrentIndex()->Fields);
    // When the detail has too few key names of its own, the master's names are used as the
    // detail's: MasterFields "CustNo" with no detail index fields compares CustNo to CustNo.
    if (detailNames.size() < masterNames.size()) detailNames = masterNames;
    for (size_t k = 0; k < masterNames.size(); ++k) {
      const Variant m = master.FieldByName(masterNames[k]).AsVariant();
      const Variant d = FieldByName(detailNames[k]).AsVariant();
      // Values are compared as strings, and a null on either side never matches.
      if (m.IsNull() || d.IsNull() || m.ToString() != d.ToString()) return false;
    }
  }
  if (Filtered && !Trim(Filter).empty()) {
    // The filter is recompiled only when its text or options have changed since the last compile.
    if (!filter_ || compiledFilter_ != Filter || compiledFilterOptions_ != FilterOptions) {
      filter_ = std::make_unique<TVornExpression>(Filter, *this, FilterOptions);
      compiledFilter_ = Filter;
      compiledFilterOptions_ = FilterOptions;
    }
    if (!filter_->IsTrue()) return false;
  }
  return TDataSet::RecordVisible();
}

// ---- values ----

const std::string& TVornCustomDataSet::CurrentData() const {
  static const std::string kEmpty;
  // While editing or inserting, field reads see the edit buffer, not the stored record.
  if (State() == dsEdit || State() == dsInsert) return editBuf_;
  return cur_ ? cur_->Data : kEmpty;
}

std::string TVornCustomDataSet::BlobContent(int32_t id) const {
  auto it = blobs_.find(id);
  // An unknown or zero id yields empty content.
  if (it == blobs_.end()) return {};
  std::string content = it->second.second;
  // The stream hook sees a copy with true for reading, and may change what the caller gets without
  // changing the stored blob.
  if ((StreamOptions & StreamOption(ssBlobOnlyStreamEvent)) && OnStreamEvent)
    OnStreamEvent(const_cast<TVornCustomDataSet&>(*this), content, true);
  return content;
}

bool TVornCustomDataSet::InternalGetData(const TField& field, Variant& out) {
  const std::string& rec = CurrentData();
  // No current record outside editing reads as null, not as an error.
  if (rec.empty() && !cur_ && State() != dsEdit && State() != dsInsert) return false;
  // A record whose size differs from the layout was stored under another structure; reading it
  // fails here.
  if (static_cast<int32_t>(rec.size()) != layout_.RecordSize()) DatabaseError("Direct read buffer length mismatch");
  if (field.FieldNo < 1 || static_cast<size_t>(field.FieldNo) > layout_.Entries().size())
    DatabaseError("Field Offset Error " + field.FieldName);
  const TVornFieldEntry& e = layout_.Entries()[field.FieldNo - 1];
  if (!layout_.HasValue(rec, e.FieldNo)) return false;
  // Blob fields keep only an id in the record; the content comes from blobs_ through that id.
  out = IsBlobType(e.DataType) ? Variant(BlobContent(layout_.BlobId(rec, e))) : layout_.Read(rec, e);
  return true;
}

void TVornCustomDataSet::CheckCanModify(const TField& field) {
  // While loading, read-only flags and state are not checked so stored data can be filled in.
  if (loading_) return;
  if (ReadOnly) DatabaseError("Cannot modify a read-only dataset");
  if (field.ReadOnly) DatabaseError("Field '" + field.DisplayName() + "' cannot be modified");
  if (State() != dsEdit && State() != dsInsert) DatabaseError(NotEditingText());
}

void TVornCustomDataSet::InternalSetData(const TField& field, const Variant& v) {
  if (field.FieldNo < 1 || static_cast<size_t>(field.FieldNo) > layout_.Entries().size())
    DatabaseError("Field Offset Error " + field.FieldName);
  const TVornFieldEntry& e = layout_.Entries()[field.FieldNo - 1];
  // All writes go to the edit buffer; the stored record only changes in InternalPost.
  std::string& rec = editBuf_;
  if (!IsBlobType(e.DataType)) {
    if (v.IsNull()) {
      // Setting null clears the field's has-value bit and leaves the old bytes in place.
      layout_.SetHasValue(rec, e.FieldNo, false);
    } else {
      layout_.Write(rec, e, v);
      layout_.SetHasValue(rec, e.FieldNo, true);
    }
    return;
  }
  std::string content = v.IsNull() ? std::string() : v.ToString();
  // The hook runs before storage with false for writing and may change the content stored.
  if ((StreamOptions & StreamOption(ssBlobOnlyStreamEvent)) && OnStreamEvent) OnStreamEvent(*this, content, false);
  int32_t id = layout_.BlobId(rec, e);
  auto it = blobs_.find(id);
  if (id == 0 || it == blobs_.end()) {
    // An empty value on a new record gets no blob entry; in edit state an entry is made even for
    // empty content.
    if (!content.empty() || State() != dsInsert) {
      id = CheckedId(nextBlobId_++, "blob");
      blobs_[id] = {e.FieldNo, std::move(content)};
      layout_.SetBlobId(rec, e, id);
    }
  } else {
    // The first change to an existing blob during an edit saves its old content, so InternalCancel
    // can put it back.
    if (State() == dsEdit && !blobUndo_.count(id)) blobUndo_[id] = it->second.second;
    it->second.second = std::move(content);
  }
  // Empty content counts as null, so clearing a blob makes the field read as null while its id
  // remains.
  layout_.SetHasValue(rec, e.FieldNo, !v.IsNull() && !v.ToString().empty());
}

std::unique_ptr<TVornBlobStream> TVornCustomDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  if (!field.IsBlob()) DatabaseError("Field '" + field.FieldName + "' is not a blob field");
  return std::make_unique<TVornBlobStream>(field, mode);
}

// ---- editing ----

void TVornCustomDataSet::InternalEdit() {
  if (!cur_) DatabaseError("No Records");
  editBuf_ = cur_->Data;
  // Editing a record of another structure is refused, as reading one is.
  if (static_cast<int32_t>(editBuf_.size()) != layout_.RecordSize()) DatabaseError("Direct read buffer length mismatch");
  // editing_ stays pointed at the stored record, so InternalPost updates it in place.
  editing_ = cur_;
  blobUndo_.clear();
}

void TVornCustomDataSet::InternalInsert(bool append) {
  editBuf_ = layout_.NewRecord();
  editing_ = nullptr;
  insertAppend_ = append;
  // The current record is remembered so the new one can go before it in natural order.
  insertBefore_ = cur_;
  blobUndo_.clear();
}

void TVornCustomDataSet::RemoveBlobsOf(const std::string& data) {
  for (const TVornFieldEntry& e : layout_.Entries())
    if (IsBlobType(e.DataType)) blobs_.erase(layout_.BlobId(data, e));
}

int64_t TVornCustomDataSet::InternalPost() {
  const bool maintain = Indexes.Active;
  if (State() == dsInsert) {
    auto rec = std::make_unique<TVornRecord>();
    // A forced id comes from a copied bookmark; otherwise the next free id is taken.
    rec->Id = forcedId_ ? forcedId_ : TakeId();
    // Keeps nextId_ above a forced id so later records do not reuse it.
    nextId_ = std::max(nextId_, int64_t{rec->Id} + 1);  // new ids start above the highest present
    rec->Data = editBuf_;
    TVornRecord* r = rec.get();
    auto where = natural_.end();
    // Inserting before the remembered record only makes sense in natural order; under a sorted
    // index the new record is appended and the index decides where it shows.
    if (!insertAppend_ && insertBefore_ && (!CurrentIndex() || (CurrentIndex()->Options & ioNatural)))
      where = std::find_if(natural_.begin(), natural_.end(), [&](const auto& p) { return p.get() == insertBefore_; });
    const auto inserted = natural_.insert(where, std::move(rec));
    const auto at = inserted - natural_.begin();  // begin() after the insert: it may reallocate
    size_t done = 0;
    try {
      if (maintain)
        for (; done < Indexes.Items.size(); ++done) IndexInsert(Indexes.Items[done], r);
      else
        for (auto& index : Indexes.Items) index.Complete = index.Options & ioNatural;
    } catch (...) {
      for (size_t k = 0; k < done; ++k) IndexRemove(Indexes.Items[k], r);
      // On a key violation or any other failure the record is taken back out of the store; the
      // erase also frees it.
      natural_.erase(natural_.begin() + at);
      throw;
    }
    // The id map is filled only after every index accepted the record, so a failed insert leaves
    // no entry.
    byId_.emplace(r->Id, r);
    editBuf_.clear();
    // The returned position is in the current order, which under a sorted index may differ from
    // the natural one.
    return PositionOf(r);
  }
  TVornRecord* r = editing_;
  // The old data is kept so the record can be put back if an index rejects the new values.
  std::string old = std::move(r->Data);
  r->Data = editBuf_;
  if (maintain) {
    size_t done = 0;
    try {
      for (; done < Indexes.Items.size(); ++done) {
        // Each index drops and re-adds the record so it moves to where its new key belongs.
        IndexRemove(Indexes.Items[done], r);
        IndexInsert(Indexes.Items[done], r);
      }
    } catch (...) {
      // put the record back as it was in every index touched
      r->Data = std::move(old);
      // Index done may have removed the record before its insert failed, so it is included in the
      // re-placement along with all earlier ones.
      for (size_t k = 0; k <= done && k < Indexes.Items.size(); ++k) {
        IndexRemove(Indexes.Items[k], r);
        IndexInsert(Indexes.Items[k], r);
      }
      throw;
    }
  } else {
    for (auto& index : Indexes.Items) index.Complete = index.Options & ioNatural;
  }
  // The saved blob contents are no longer needed once the edit is stored.
  blobUndo_.clear();
  editBuf_.clear();
  editing_ = nullptr;
  return PositionOf(r);
}

void TVornCustomDataSet::InternalCancel() {
  if (State() == dsInsert) {
    // A cancelled insert frees every blob it created, since no record refers to them.
    RemoveBlobsOf(editBuf_);
  } else {
    for (auto& [id, content] : blobUndo_) {
      auto it = blobs_.find(id);
      // A cancelled edit puts back each blob's content saved on its first change.
      if (it != blobs_.end()) it->second.second = std::move(content);
    }
  }
  blobUndo_.clear();
  editBuf_.clear();
  editing_ = nullptr;
}

void TVornCustomDataSet::InternalDelete() {
  TVornRecord* r = cur_;
  if (!r) DatabaseError("No Records");
  RemoveBlobsOf(r->Data);
  // The record is taken out of every index before it is freed, so no Order keeps a dangling
  // pointer.
  for (auto& index : Indexes.Items) IndexRemove(index, r);
  auto it = byId_.find(r->Id);
  // The id is only erased when it points to this record.
  if (it != byId_.end() && it->second == r) byId_.erase(it);
  natural_.erase(std::find_if(natural_.begin(), natural_.end(), [&](const auto& p) { return p.get() == r; }));
  cur_ = nullptr;
}

void TVornCustomDataSet::ResetStore() {
  natural_.clear();
  byId_.clear();
  blobs_.clear();
  for (auto& index : Indexes.Items) index.Order.clear();
  // Ids start again at 1 for both records and blobs once the store is empty.
  nextId_ = 1;
  nextBlobId_ = 1;
  cur_ = nullptr;
}

void TVornCustomDataSet::EmptyDataSet() {
  if (Active()) {
    // A pending edit is cancelled first, so the edit buffer does not refer to blobs about to be
    // dropped.
    if (State() == dsEdit || State() == dsInsert) Cancel();
  }
  ResetStore();
  if (Active()) {
    Resync();
    DataEvent();
  }
}

// ---- copying ----

void TVornCustomDataSet::CopyFromDataSet(TDataSet& source, const TVornCopyOptions& o) {
  const bool wasOpen = source.Active();
  // A closed source is opened for the copy and closed again at the end or on failure.
  if (!wasOpen) source.Open();
  Close();
  FastFields.clear();
  ClearFields();
  // Indexes, aggregates, constraints and the index selection are all cleared so none of the old
  // structure refers to fields that may no longer exist.
  Indexes.Items.clear();
  Aggregates.Items.clear();
  Constraints.clear();
  indexName_.clear();
  indexFieldNames_.clear();
  ResetStore();
  auto listed = [](const std::vector<std::string>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& n) { return SameText(n, name); });
  };
  for (int i = 0; i < source.FieldCount(); ++i) {
    const TField& f = source.Fields(i);
    if (f.FieldKind != fkData) continue;
    // A non-empty Include list keeps only the fields it names; Exclude then drops fields, even
    // ones that Include named.
    if (!o.Include.empty() && !listed(o.Include, f.FieldName)) continue;
    if (listed(o.Exclude, f.FieldName)) continue;
    TFieldType type = f.DataType;
    for (const auto& [name, t] : o.TypeOverrides)
      if (SameText(name, f.FieldName)) type = t;
    AddFastField(f.FieldName, type, f.Size);
  }
  auto* vorn = dynamic_cast<TVornCustomDataSet*>(&source);
  // Indexes, aggregates and constraints are copied only from a source of this class and only when
  // every field is copied, since they may name fields a partial copy lacks.
  const bool withStructure = o.CopyIndexes && vorn && o.Include.empty() && o.Exclude.empty();
  if (withStructure) {
    for (const TVornIndex& index : vorn->Indexes.Items)
      if (!SameText(index.Name, DefaultIndexName)) Indexes.Items.push_back({index.Name, index.Fields, index.Options, false, {}});
    Aggregates = vorn->Aggregates;
    Constraints = vorn->Constraints;
  }
  Open();
  const bool indexesWere = Indexes.Active;
  // Index maintenance is off during the copy so each Post appends without sorting; the indexes are
  // rebuilt once at the end.
  Indexes.Active = false;
  source.DisableControls();
  DisableControls();
  const TBookmark sourcePos = source.GetBookmark();
  try {
    int copied = 0;
    // What the copy holds, counted against the result limit: a copy of a large result (blobs read as
    // they are copied among it) must not take the memory the result itself was kept from.
    constexpr size_t kRecordCost = 64;
    size_t bytes = 0;
    // A negative MaxRecords copies every record; a positive one stops after that many.
    for (source.First(); !source.Eof() && (o.MaxRecords < 0 || copied < o.MaxRecords); source.Next(), ++copied) {
      Append();
      // Each record is charged a fixed cost plus one Variant per field, then string and byte
      // contents as they are read; 3 fields with 10 bytes of text add 64 + 3 * sizeof(Variant) +
      // 10.
      bytes += kRecordCost + static_cast<size_t>(FieldCount()) * sizeof(Variant);
      for (int i = 0; i < FieldCount(); ++i) {
        TField& to = Fields(i);
        if (to.FieldKind != fkData) continue;
        const TField* from = source.FindField(to.FieldName);
        if (!from) continue;
        if (from->DataType == ftWideString) {
          const std::string text = from->AsString();
          bytes += text.size();
          to.SetAsString(text);
        } else if (from->DataType == ftLargeint && !from->IsNull()) {
          to.SetAsLargeInt(from->AsLargeInt());
        } else {
          const Variant value = from->AsVariant();  // as Assign does, with its size counted
          if (value.Type() == VarType::String || value.Type() == VarType::ByteArray)
            bytes += value.Bytes().size();
          to.SetAsVariant(value);
        }
      }
      // The running total is passed to CheckResultSize after each filled row, before it is posted.
      if (o.CountsAsResult) CheckResultSize(bytes);
      if (o.KeepBookmarks) {
        const TBookmark b = source.GetBookmark();
        // Only 4-byte source bookmarks are taken as ids, so records copied from a dataset of this
        // class keep their ids and bookmarks stay usable.
        if (b.size() == 4) std::memcpy(&forcedId_, b.data(), 4);
      }
      try {
        Post();
      } catch (...) {
        // The forced id is cleared on failure too, so the next insert takes a fresh id.
        forcedId_ = 0;
        throw;
      }
      forcedId_ = 0;
    }
  } catch (...) {
    // The row being added is cancelled, so its blobs are freed.
    if (State() == dsInsert) Cancel();  // the row being added when it failed
    Indexes.Active = indexesWere;
    EnableControls();
    source.EnableControls();
    if (!wasOpen) source.Close();
    throw;
  }
  // Turning maintenance back on rebuilds the indexes when it had been on; the loop after that
  // rebuilds them in either case.
  SetIndexesActive(indexesWere);
  for (auto& index : Indexes.Items) RebuildIndex(index);
  if (withStructure) {
    indexName_ = vorn->indexName_;
    indexFieldNames_ = vorn->indexFieldNames_;
    // The copied selection is applied only after the rebuild, so the cursor moves within the final
    // order.
    SelectIndex();
  }
  First();
  EnableControls();
  // The source goes back to where it was, provided its bookmark is still valid.
  if (!sourcePos.empty() && source.BookmarkValid(sourcePos)) source.GotoBookmark(sourcePos);
  source.EnableControls();
  if (!wasOpen) source.Close();
}

void TVornCustomDataSet::CopyFields(TDataSet& source, const std::vector<std::string>& fieldNames) {
  TVornCopyOptions o;
  o.Include = fieldNames;
  CopyFromDataSet(source, o);
}

std::string DataSetToString(TDataSet& source) {
  TVornDataSet copy;
  copy.CopyFromDataSet(source);
  return copy.SaveToString();
}

std::unique_ptr<TVornDataSet> DataSetFromString(std::string_view stream) {
  // An empty stream yields no dataset, not an empty one.
  if (stream.empty()) return nullptr;
  auto ds = std::make_unique<TVornDataSet>();
  ds->LoadFromStreamWithFields(stream);
  return ds;
}

std::unique_ptr<TVornDataSet> NewDataSet(std::initializer_list<std::tuple<const char*, TFieldType, int32_t>> fields) {
  auto ds = std::make_unique<TVornDataSet>();
  // Definition lines are added before Open, so InternalOpen builds the layout from them and not
  // from field definitions.
  for (const auto& [name, type, size] : fields) ds->AddFastField(name, type, size);
  ds->Open();
  return ds;
}

}  // namespace qzt
