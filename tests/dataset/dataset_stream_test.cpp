/*
 * These tests check the dataset stream format: what SaveToString writes, and that
 * LoadFromStreamWithFields and LoadFromStream read it back. The cases cover exact bytes for a
 * small dataset, record layout and presence words, short and long record headers, every field
 * type, headerless legacy streams, optional index and aggregate sections, hook rewriting, and
 * truncated or malformed input. Many cases compare a reloaded dataset with its source, or search
 * the saved string for byte runs built the way the writer builds them.
 */
#include <gtest/gtest.h>

#include "dataset/audit_dataset.h"
#include "dataset/vorn_dataset.h"
#include "dataset_fixtures.h"
#include "platform/byte_cursor.h"

namespace qzt {
namespace {

using test::Column;
using test::Hex;
using namespace std::string_literals;

// Builds a string in the Int32-length-prefixed form that the index and aggregate sections use, so
// that expected bytes can be spelled without counting lengths by hand.
std::string Raw(std::string_view s) {
  std::string out;
  PutInt32(out, static_cast<int32_t>(s.size()));
  return out + std::string(s);
}

TEST(DatasetStream, EmptyOneIntegerFieldDataset) {
  TVornDataSet ds;
  ds.AddFastField("ID", ftInteger, 0);
  ds.Open();
  // The expected stream for one integer field and no rows, built section by section in the order
  // the writer emits them: the header, the field list, the record list, the blob list, then
  // indexes and aggregates.
  std::string expected("\x69\xA8\xFE\x26\x88\x00\x00\x00", 8);
  expected += "\x06\x0ETVornFieldList\x01\x02\x01\x02\x04\x02";
  expected += std::string("\x00\x02\x03\x06\x02ID\x00", 8);
  expected += std::string("\x06\x0BTVornDBList\x01\x00", 15);
  expected += std::string("\x06\x0DTVornBlobList\x01\x00", 17);
  expected += Raw("TVornIndexes") + "\x01" + Raw("") + std::string(4, '\0');
  expected += Raw("TVornAggregates") + "\x01" + std::string(4, '\0');
  // Comparing in hex makes a mismatch show which byte differs.
  EXPECT_EQ(Hex(ds.SaveToString()), Hex(expected));
}

TEST(DatasetStream, RecordLayoutAndPresenceWords) {
  TVornDataSet one;
  one.AddFastField("ID", ftInteger, 0);
  one.Open();
  // Twelve bytes is the four-byte integer plus the eight bytes of overhead listed in the comment
  // below.
  EXPECT_EQ(one.Layout().RecordSize(), 12);
  one.AppendRecord({Variant(int32_t{0x01020304})});
  const std::string s = one.SaveToString();
  // the record string: 06 0C, then 04 03 02 01, the spare byte, presence word 01 00 00 00, three spares
  EXPECT_NE(s.find(std::string("\x06\x0C\x04\x03\x02\x01\x00\x01\x00\x00\x00\x00\x00\x00", 14)), std::string::npos);

  TVornDataSet wide;
  for (int i = 1; i <= 33; ++i) wide.AddFastField("F" + std::to_string(i), ftSmallint, 0);
  wide.Open();
  // Thirty-three smallints take 66 data bytes; the overhead grows because 33 fields need a second
  // presence word.
  EXPECT_EQ(wide.Layout().RecordSize(), 66 + 12);
  wide.Append();
  wide.FieldByName("F33").SetAsInteger(7);
  wide.Post();
  std::string rec = wide.Layout().NewRecord();
  wide.Layout().SetHasValue(rec, 33, true);
  // The spare byte sits at offset 66 and the first word fills the next four bytes, so the second
  // word starts at 66 + 1 + 4.
  EXPECT_EQ(rec[66 + 1 + 4], 1);  // bit 0 of the second word
  EXPECT_TRUE(wide.FieldByName("F1").IsNull());
  EXPECT_EQ(wide.FieldByName("F33").AsInteger(), 7);
}

TEST(DatasetStream, ShortAndLongStringsAndHighBytes) {
  // The two sizes give records of 204 and 304 bytes, one on each side of the 255 limit that
  // chooses the short or the long record header.
  for (int size : {200, 300}) {
    TVornDataSet ds;
    ds.AddFastField("S", ftString, size - 8);  // record size = data size + 8
    ds.AddFastField("B", ftBlob, 0);
    ds.Open();
    std::string blob;
    // The blob holds every byte value from 0 to 255, so no byte is lost or changed on the way
    // through the stream.
    for (int i = 0; i < 256; ++i) blob += static_cast<char>(i);
    ds.AppendRecord({Variant(std::string(size - 8, '\xB0')), Variant(blob)});
    ASSERT_EQ(ds.Layout().RecordSize(), size + 4);
    const std::string s = ds.SaveToString();
    // A short record has a marker and a one-byte length; a longer one has a marker and an Int32
    // length added by PutInt32.
    std::string header = size + 4 <= 255 ? std::string{'\x06', static_cast<char>(size + 4)} : std::string("\x0C");
    if (size + 4 > 255) PutInt32(header, size + 4);
    EXPECT_NE(s.find(header + std::string(size - 8, '\xB0')), std::string::npos) << size;
    TVornDataSet back;
    back.LoadFromStreamWithFields(s);
    EXPECT_EQ(back.FieldByName("B").AsString(), blob);
    EXPECT_EQ(back.FieldByName("S").AsString(), std::string(size - 8, '\xB0'));
  }
}

TEST(DatasetStream, EveryFieldTypeRoundTrips) {
  TVornDataSet nested;
  nested.AddFastField("X", ftInteger, 0);
  nested.Open();
  nested.AppendRecord({Variant(int32_t{42})});

  TVornDataSet ds;
  const struct {
    const char* name;
    TFieldType type;
    int size;
    Variant value;
  } fields[] = {
      {"S", ftString, 10, Variant("text")},
      {"FC", ftFixedChar, 4, Variant("abcd")},
      {"WS", ftWideString, 5, Variant("\xC7\xD1\xB1\xDB")},
      {"SI", ftSmallint, 0, Variant::Int16(-7)},
      {"I", ftInteger, 0, Variant(int32_t{-100000})},
      {"W", ftWord, 0, Variant::UInt16(65535)},
      {"BO", ftBoolean, 0, Variant(true)},
      {"F", ftFloat, 0, Variant(3.25)},
      {"CU", ftCurrency, 0, Variant(2.5)},
      {"BC", ftBCD, 0, Variant::Currency(12345)},
      {"D", ftDate, 0, Variant::Date(EncodeDate(2024, 3, 5))},
      {"T", ftTime, 0, Variant::Date(EncodeTime(13, 14, 15, 16))},
      {"DT", ftDateTime, 0, Variant::Date(EncodeDate(1850, 1, 2) - EncodeTime(6, 0, 0, 0))},
      {"BY", ftBytes, 3, Variant::Bytes(std::string("\0\1\2", 3))},
      {"AI", ftAutoInc, 0, Variant(int32_t{9})},
      {"BL", ftBlob, 0, Variant(std::string("\0\xFF", 2))},
      {"ME", ftMemo, 0, Variant("memo")},
      {"G", ftGuid, 38, Variant("{01234567-89AB-CDEF-0123-456789ABCDEF}")},
      {"L", ftLargeint, 0, Variant(int64_t{-5000000000})},
      {"TS", ftTimeStamp, 0, Variant(TSQLTimeStamp{2024, 3, 5, 1, 2, 3, 0})},
      {"FB", ftFMTBcd, 0, Variant(StrToBcd("-12.5"))},
      {"N", ftDataSet, 0, Variant(nested.SaveToString())},
      {"NUL", ftInteger, 0, Variant::Null()},
  };
  for (const auto& f : fields) ds.AddFastField(f.name, f.type, f.size);
  ds.Open();
  ds.Append();
  for (const auto& f : fields) ds.FieldByName(f.name).SetAsVariant(f.value);
  ds.Post();
  // The index and the aggregate are added after the row is posted, so the saved stream carries
  // both sections as well as the data.
  ds.AddIndex("ByF", "F;I", ioDescending);
  ds.Aggregates.Items.push_back({"Total", "I", akSum, "", 0, true});

  TVornDataSet back;
  back.LoadFromStreamWithFields(ds.SaveToString());
  for (const auto& f : fields) {
    const TField& field = back.FieldByName(f.name);
    EXPECT_EQ(field.DataType, f.type) << f.name;
    EXPECT_EQ(field.AsString(), ds.FieldByName(f.name).AsString()) << f.name;
    EXPECT_EQ(field.IsNull(), f.value.IsNull()) << f.name;
  }
  // Date and time are also checked by value, since equal text alone could hide a lost fraction of
  // a day.
  EXPECT_EQ(back.FieldByName("DT").AsDateTime(), EncodeDate(1850, 1, 2) - EncodeTime(6, 0, 0, 0));
  EXPECT_EQ(back.FieldByName("T").AsDateTime(), EncodeTime(13, 14, 15, 16));
  ASSERT_EQ(back.Indexes.Items.size(), 1u);
  EXPECT_EQ(back.Indexes.Items[0].Fields, "F;I");
  EXPECT_EQ(back.AggregateValue("Total"), Variant(-100000.0));
  auto inner = DataSetFromString(back.FieldByName("N").AsString());
  EXPECT_EQ(inner->FieldByName("X").AsInteger(), 42);
  // Saving the reloaded dataset must reproduce the original bytes exactly.
  EXPECT_EQ(back.SaveToString(), ds.SaveToString());
}

TEST(DatasetStream, LegacyStreamsAndNeverOpenedDatasets) {
  TVornDataSet source;
  test::FillItems(source);
  source.StreamOptions = 0;
  // Cutting the first eight bytes removes the header, which the loader must recognise as the
  // legacy form.
  std::string legacy = source.SaveToString().substr(8);  // no header at all

  TVornDataSet ds;
  int hooks = 0;
  ds.OnStreamEvent = [&](TVornCustomDataSet&, std::string&, bool) { ++hooks; };
  ds.LoadFromStreamWithFields(legacy);
  EXPECT_EQ(ds.StreamOptions, StreamOption(ssVornLegacy));
  EXPECT_EQ(Column(ds, "NAME"), "apple Banana cherry");
  // The hook fires once, on the first load, when the header is checked.
  EXPECT_EQ(hooks, 1);
  ds.LoadFromStream(legacy);  // already legacy: no header check, no hook
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(ds.RecordCount(), 3);

  TVornDataSet never;
  // A dataset that was never opened saves only the eight-byte header.
  EXPECT_EQ(never.SaveToString().size(), 8u);
  never.LoadFromStream(source.SaveToString());
  // Loading a full stream into that dataset still leaves it with no store and no records.
  EXPECT_FALSE(never.HasStore());
  EXPECT_EQ(never.StoredRecordCount(), 0);
}

TEST(DatasetStream, OptionalSections) {
  TVornDataSet ds;
  test::FillItems(ds);
  ds.AddIndex("Natural", "", ioNatural);
  ds.AddIndex("ByName", "NAME", ioCaseInsensitive);
  ds.Aggregates.Items.push_back({"Max", "PRICE", akMax, "", 0, true});
  const std::string s = ds.SaveToString();
  // The natural index carries no record ids: its options are followed directly by the next index.
  const std::string natural = Raw("TVornIndex") + Raw("Natural") + Raw("") + std::string("\x20\0\0\0\x01\0\0\0", 8) +
                              Raw("TVornIndex");
  EXPECT_NE(s.find(natural), std::string::npos);

  // Another class name where the indexes section should be (here: the aggregates section, the indexes
  // section missing): indexes empty, the aggregates still read.
  ds.StreamOptions = StreamOption(ssAggregates);
  std::string foreign = ds.SaveToString();
  // The options byte now claims an indexes section that was never written, so the loader meets the
  // aggregates class name where indexes should be.
  foreign[4] = static_cast<char>(StreamOption(ssAggregates) | StreamOption(ssIndexes));
  TVornDataSet back;
  back.LoadFromStreamWithFields(foreign);
  EXPECT_TRUE(back.Indexes.Items.empty());
  EXPECT_EQ(back.AggregateValue("Max"), Variant(7.0));
  // A damaged indexes section is skipped too.
  std::string damaged = s;
  // Renaming the section's class name makes the loader skip the section while the three records
  // still load.
  damaged.replace(damaged.find("TVornIndexes"), 12, "OtherIndexes");
  TVornDataSet skipped;
  skipped.LoadFromStreamWithFields(damaged);
  EXPECT_TRUE(skipped.Indexes.Items.empty());
  EXPECT_EQ(skipped.RecordCount(), 3);
}

TEST(DatasetStream, ForeignStringEncodingsAreAccepted) {
  TVornDataSet ds;
  ds.AddFastField("ID", ftInteger, 0);
  ds.Open();
  std::string s = ds.SaveToString();
  // the field name as a UTF-8 string value (type 20)
  const std::string name = std::string("\x06\x02") + "ID";
  // The name is replaced by a string value with an Int32 length of five: the three bytes of one
  // character plus "ID".
  std::string utf8 = "\x14";
  PutInt32(utf8, 5);
  utf8 += "한";
  utf8 += "ID";
  s.replace(s.find(name), name.size(), utf8);
  TVornDataSet back;
  back.LoadFromStreamWithFields(s);
  // The loader has to convert that string to the stored field name given here as bytes.
  EXPECT_EQ(back.Fields(0).FieldName, "\xC7\xD1" "ID");
}

TEST(DatasetStream, HooksRewriteTheStream) {
  // XOR with one constant undoes itself, so the same hook serves both saving and loading.
  auto flip = [](TVornCustomDataSet&, std::string& s, bool) {
    for (char& c : s) c = static_cast<char>(c ^ 0x5A);
  };
  TVornDataSet ds;
  test::FillItems(ds);
  ds.OnStreamEvent = flip;
  const std::string s = ds.SaveToString();
  // Not even a class name is readable, which shows that the whole stream passed through the hook.
  EXPECT_EQ(s.find("TVornFieldList"), std::string::npos);
  TVornDataSet back;
  back.OnStreamEvent = flip;
  back.LoadFromStreamWithFields(s);
  EXPECT_EQ(Column(back, "ID"), "1 2 3");

  // Blob-only hook: each content is rewritten on the way in and out.
  TVornDataSet blobs;
  blobs.StreamOptions |= StreamOption(ssBlobOnlyStreamEvent);
  blobs.OnStreamEvent = flip;
  blobs.AddFastField("B", ftMemo, 0);
  blobs.Open();
  blobs.AppendRecord({Variant("secret")});
  // In memory the value stays plain; only the saved stream holds the rewritten content.
  EXPECT_EQ(blobs.FieldByName("B").AsString(), "secret");
  EXPECT_EQ(blobs.SaveToString().find("secret"), std::string::npos);
}

TEST(DatasetStream, TruncatedAndHostileStreamsFailCleanly) {
  TVornDataSet ds;
  test::FillItems(ds);
  ds.AddFastField("M", ftMemo, 0);
  ds.AddIndex("ByName", "NAME");
  const std::string s = ds.SaveToString();
  // Every prefix from the header onward either loads or raises one of the two read errors; no
  // other exception is accepted.
  for (size_t cut = 8; cut < s.size(); ++cut) {
    TVornDataSet back;
    try {
      back.LoadFromStreamWithFields(s.substr(0, cut));
    } catch (const Exception& e) {
      EXPECT_TRUE(e.Message == "Stream read error" || e.Message == "Invalid property value") << cut << e.Message;
    }
  }
  std::string bad = s;
  // The byte after the class name, which starts the list, is changed so that the list cannot be
  // read.
  bad[bad.find("TVornFieldList") + 15] = '\x07';  // list begin replaced
  TVornDataSet back;
  EXPECT_THROW(back.LoadFromStreamWithFields(bad), EReadError);
  // The announced length exceeds the data that follows, and the read has to be refused before it
  // allocates that much.
  std::string huge = s.substr(0, 8) + "\x0C\xFF\xFF\xFF\x7F";  // a string of 2 GiB announced
  EXPECT_THROW(back.LoadFromStreamWithFields(huge), EReadError);
  // The last Int32 as a record or blob id loads (this dataset may write it); appending after it fails
  // cleanly instead of overflowing the next id.
  TVornDataSet memo;
  memo.AddFastField("M", ftMemo, 0);
  memo.Open();
  memo.AppendRecord({Variant("a memo")});
  for (const std::string& list : {"TVornDBList\x01\x02\x01"s, "TVornBlobList\x01\x02\x01"s}) {
    std::string last = memo.SaveToString();
    const size_t at = last.find(list);
    ASSERT_NE(at, std::string::npos) << list;
    // The id's short encoding is swapped for an Int32 marker and the largest Int32, so the next
    // append would need an id past that maximum.
    last.replace(at + list.size() - 2, 2, "\x04\xFF\xFF\xFF\x7F");
    back.LoadFromStreamWithFields(last);
    EXPECT_EQ(back.RecordCount(), 1) << list;
    EXPECT_THROW(back.AppendRecord({Variant("one more")}), EDatabaseError) << list;
  }
}

TEST(DatasetStream, RecordsOfAnotherSizeAreReportedOnRead) {
  TVornDataSet a;
  test::FillItems(a);
  TVornDataSet b;
  b.AddFastField("ID", ftInteger, 0);
  b.Open();
  // The source has other fields, so its records are stored but their size does not match this
  // dataset's layout.
  b.LoadFromStream(a.SaveToString());
  EXPECT_EQ(b.StoredRecordCount(), 3);
  try {
    // The mismatch is only reported when a field value is read, not when the stream is loaded.
    b.FieldByName("ID").AsInteger();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message, "Direct read buffer length mismatch");
  }
}

}  // namespace
}  // namespace qzt
