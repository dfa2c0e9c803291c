// Sync records and payloads: the wire form, strict reading, sealing and opening.

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/uuid.h"
#include "crypto.h"
#include "sync_record.h"
#include "tests/support/sync_store_support.h"

namespace {

namespace ss = qor_shared::sync_store;
namespace crypto = qor_shared::crypto;
using ss::SyncRecord;
using sync_test::version;

// Flattens a result so that one string comparison covers both outcomes. A success becomes "<ok>",
// which matches none of the error texts expected here, so a document that is wrongly accepted
// fails the check and shows that it was accepted.
template <class T>
std::string err(const base::Result<T>& r) {
  return r ? "<ok>" : r.error().full();
}

TEST(SyncRecordJson, WrittenWithSortedKeysAndNoNullCiphertext) {
  const SyncRecord live{"id1", "block", "v1", false, "Y2lwaGVy"};
  EXPECT_EQ(ss::to_json(live).dump(),
            R"({"ciphertext":"Y2lwaGVy","deleted":false,"recordId":"id1","recordType":"block","version":"v1"})");
  // tombstone() takes the kind before the id, the reverse of SyncRecord's field order. Both are
  // plain strings, so swapping them would compile and only show up in this text.
  EXPECT_EQ(ss::to_json(ss::tombstone("inline", "id2", "v2~")).dump(),
            R"({"deleted":true,"recordId":"id2","recordType":"inline","version":"v2~"})");
  EXPECT_EQ(ss::to_json(ss::RecordRef{"id1", "v1"}).dump(), R"({"recordId":"id1","version":"v1"})");

  // What is written reads back the same.
  EXPECT_EQ(*ss::record_from_json(ss::to_json(live)), live);
  auto ref = ss::ref_from_json(ss::to_json(ss::RecordRef{"a", "b"}));
  ASSERT_TRUE(ref.has_value());
  // The extra parentheses keep the macro from taking the comma inside the braces as an argument
  // separator.
  EXPECT_EQ(*ref, (ss::RecordRef{"a", "b"}));
}

// Only ciphertext may be absent or null; the other four fields are required and no value is
// converted, so 0, null and "false" are all refused as booleans. Unknown keys are skipped. A
// repeated key is refused by the JSON parser before any field is looked at, which is why that
// error has no "struct SyncRecord" prefix.
TEST(SyncRecordJson, StrictReading) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads; "": refused with the parser's own text
  };
  // The row with a null ciphertext has to stay first, because the check after the loop parses
  // cases[0] again.
  const Case cases[] = {
      {R"({"recordId":"a","recordType":"block","version":"v","deleted":false,"ciphertext":null})", nullptr},
      {R"({"version":"v","deleted":true,"recordType":"block","recordId":"a","newerField":[1]})", nullptr},
      {R"({"recordType":"block","version":"v","deleted":false})", "struct SyncRecord: recordId: missing"},
      {R"({"recordId":"a","recordType":"block","version":"v"})", "struct SyncRecord: deleted: missing"},
      {R"({"recordId":"a","recordType":"block","version":"v","deleted":"false"})",
       "struct SyncRecord: deleted: expected a boolean"},
      {R"({"recordId":1,"recordType":"block","version":"v","deleted":false})",
       "struct SyncRecord: recordId: expected a string"},
      {R"({"recordId":"a","recordType":"block","version":"v","deleted":false,"ciphertext":5})",
       "struct SyncRecord: ciphertext: expected a string"},
      {R"({"recordId":"a","recordType":"block","version":"v","deleted":null})",
       "struct SyncRecord: deleted: expected a boolean"},
      {R"({"recordId":"a","recordType":"block","version":"v","deleted":0})",
       "struct SyncRecord: deleted: expected a boolean"},
      {R"({"recordId":null,"recordType":"block","version":"v","deleted":true})",
       "struct SyncRecord: recordId: expected a string"},
      {R"(["a"])", "struct SyncRecord: expected an object"},
      {R"({"recordId":"a","recordId":"b","recordType":"block","version":"v","deleted":false})",
       "duplicate key \"recordId\""},
      {R"({"recordId":"a","recordType":"block","version":"v","deleted":false} x)", ""},
  };
  for (const auto& c : cases) {
    auto read = ss::parse_record(c.text);
    // The pointer is tested before its first character: a non-empty text must match exactly, an
    // empty one asks only for a refusal, and a null one asks for a successful read.
    if (c.error && *c.error) {
      EXPECT_EQ(err(read), c.error) << c.text;
    } else if (c.error) {
      EXPECT_FALSE(read.has_value()) << c.text;
    } else {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << err(read);
    }
  }
  // An explicit null ends up the same as a missing key, not as an empty string.
  EXPECT_EQ(ss::parse_record(cases[0].text)->ciphertext, std::nullopt);
}

TEST(SyncRecordJson, OneBadElementFailsTheList) {
  auto good = base::json::parse_strict(
      R"([{"recordId":"a","recordType":"block","version":"v","deleted":true},
          {"recordId":"b","recordType":"inline","version":"w","deleted":false,"ciphertext":"QUFB"}])");
  auto list = ss::records_from_json(*good);
  ASSERT_TRUE(list.has_value()) << err(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].ciphertext, "QUFB");

  auto bad = base::json::parse_strict(R"([{"recordId":"a","recordType":"block","version":"v","deleted":true},
                                          {"recordId":"b","recordType":"inline","deleted":false}])");
  // The index in the error counts from zero, so the second element, which lacks its version, is
  // reported as "records 1". The valid first element is not returned on its own.
  EXPECT_EQ(err(ss::records_from_json(*bad)), "records 1: struct SyncRecord: version: missing");
  EXPECT_EQ(err(ss::records_from_json(base::json::Json::object())), "records: expected an array");
  EXPECT_EQ(err(ss::refs_from_json(*base::json::parse_strict(R"([{"recordId":"a"}])"))),
            "record refs 0: struct RecordRef: version: missing");
}

// Payloads are compared as whole strings because their keys follow a fixed order, not the sorted
// order of records: sorting would put assignedDate first. Optional values are left out while they
// hold their defaults, so an unlocked block without a vault title writes neither key.
TEST(SyncPayloads, CompactBytesInFixedKeyOrder) {
  ss::BlockPayload block{"markdown", "line \"one\"\n", "c", "u", "2026-03-05", "a0", false, std::nullopt};
  EXPECT_EQ(ss::write_payload(block),
            R"({"contentType":"markdown","content":"line \"one\"\n","createdAt":"c","updatedAt":"u",)"
            R"("assignedDate":"2026-03-05","sortKey":"a0"})");
  block.locked = true;
  // An empty title is still a title. It is written as "" and must read back as an empty string,
  // distinct from the nullopt that leaves the key out.
  block.vault_title = "";
  EXPECT_EQ(ss::write_payload(block),
            R"({"contentType":"markdown","content":"line \"one\"\n","createdAt":"c","updatedAt":"u",)"
            R"("assignedDate":"2026-03-05","sortKey":"a0","locked":true,"vaultTitle":""})");
  EXPECT_EQ(*ss::read_block_payload(ss::write_payload(block)), block);

  // The parent has to be a real UUID here, since the reader refuses anything else in
  // parentBlockId.
  const std::string parent = base::uuid::v7();
  ss::InlinePayload inl{parent, "print('한')", "python", "c", "u"};
  EXPECT_EQ(ss::write_payload(inl),
            R"({"parentBlockId":")" + parent +
                R"x(","content":"print('한')","language":"python","createdAt":"c","updatedAt":"u"})x");
  EXPECT_EQ(*ss::read_inline_payload(ss::write_payload(inl)), inl);

  ss::CollectionPayload col{"Work", "#fff", "t"};
  EXPECT_EQ(ss::write_payload(col), R"({"name":"Work","color":"#fff","createdAt":"t"})");
  EXPECT_EQ(*ss::read_collection_payload(ss::write_payload(col)), col);
}

TEST(SyncPayloads, ReadersAcceptNewerFieldsAndRefuseBadDocuments) {
  // The fields are kept without their braces so that each case below can append one more field to
  // an otherwise complete document.
  const std::string block = R"("contentType":"markdown","content":"x","createdAt":"c","updatedAt":"u",)"
                            R"("assignedDate":"2026-03-05","sortKey":"a0")";
  // The unknown field holds a nested object, so skipping it means passing over a whole value. A
  // null title reads as absent, and a missing locked flag reads as false.
  auto extra = ss::read_block_payload("{" + block + R"(,"futureField":{"a":1},"vaultTitle":null})");
  ASSERT_TRUE(extra.has_value()) << err(extra);
  EXPECT_FALSE(extra->locked);
  EXPECT_EQ(extra->vault_title, std::nullopt);

  // Here the duplicate is reported with the struct's name in front, unlike the same fault in
  // parse_record.
  EXPECT_EQ(err(ss::read_block_payload("{" + block + R"(,"content":"y"})")),
            "struct BlockPayload: duplicate key \"content\"");
  EXPECT_EQ(err(ss::read_block_payload("{" + block + R"(,"locked":1})")),
            "struct BlockPayload: locked: expected a boolean");
  EXPECT_EQ(err(ss::read_block_payload("[]")), "struct BlockPayload: expected an object");
  EXPECT_EQ(err(ss::read_inline_payload("\"text\"")), "struct InlinePayload: expected an object");
  EXPECT_EQ(err(ss::read_collection_payload("{}")), "struct CollectionPayload: name: missing");
  EXPECT_EQ(err(ss::read_inline_payload(
                R"({"parentBlockId":"../x","content":"","language":"js","createdAt":"c","updatedAt":"u"})")),
            "struct InlinePayload: parentBlockId: expected a UUID");
  // Color may be missing and then reads as an empty string, while a missing name is an error. The
  // order of the keys does not matter to the reader.
  auto no_color = ss::read_collection_payload(R"({"createdAt":"t","name":"N"})");
  ASSERT_TRUE(no_color.has_value());
  EXPECT_EQ(no_color->color, "");
}

// The split only looks for the separator, so everything after the first slash, further slashes
// included, lands in the second half. Whether the halves are UUIDs is decided later by
// decrypt_record, which refuses an id of this shape.
TEST(SyncMembershipId, SplitsAtTheFirstSlash) {
  auto parts = ss::split_membership_id("b1/c1/x");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->first, "b1");
  EXPECT_EQ(parts->second, "c1/x");
  EXPECT_EQ(err(ss::split_membership_id("abc")), "bad membership id abc");
}

// GoogleTest builds a new fixture for each test, so every test gets its own key, id and version.
// They are shared within a test because a record opens only with the key, kind, id and version it
// was sealed with.
class DecryptRecord : public ::testing::Test {
 protected:
  ss::SecretKey key = ss::SecretKey::generate();
  std::string id = base::uuid::v7();
  std::string ver = base::uuid::v7();
  std::string collection_payload = R"({"name":"N","color":"","createdAt":"t"})";

  // Seals under the fixture's id and version. The result is dereferenced unchecked, so use it only
  // with input that is expected to seal; a membership needs a two-part id and calls seal_record
  // directly.
  SyncRecord sealed(std::string_view type, std::string_view payload) {
    return *ss::seal_record(key, type, id, ver, payload);
  }
};

TEST_F(DecryptRecord, EachKindRoundTrips) {
  ss::BlockPayload block{"markdown", "body", "c", "u", "2026-03-05", "a0", true, "T"};
  auto b = ss::decrypt_record(key, sealed("block", ss::write_payload(block)));
  ASSERT_TRUE(b.has_value()) << err(b);
  EXPECT_EQ(std::get<ss::DecryptedBlock>(*b).payload, block);

  auto c = ss::decrypt_record(key, sealed("collection", collection_payload));
  ASSERT_TRUE(c.has_value()) << err(c);
  EXPECT_EQ(std::get<ss::DecryptedCollection>(*c).payload->name, "N");

  // The envelope adds 41 bytes to the payload, Base64 on top.
  auto rec = sealed("collection", collection_payload);
  // The payload here is 39 bytes, so the envelope is 80 bytes and its Base64 text 108 characters.
  // The check decodes first because the 41 bytes are added before the encoding.
  EXPECT_EQ(crypto::base64_decode(*rec.ciphertext)->size(), collection_payload.size() + 41);

  // A live membership opens whatever its plaintext holds; only its id and flag count.
  const std::string mid = base::uuid::v7() + "/" + base::uuid::v7();
  auto m = ss::decrypt_record(key, *ss::seal_record(key, "membership", mid, ver, "not json"));
  ASSERT_TRUE(m.has_value()) << err(m);
  EXPECT_TRUE(std::get<ss::DecryptedMembership>(*m).live);
  // A deletion carries the version with "~" appended; the bare version would be refused for a
  // deleted record.
  auto gone = ss::decrypt_record(key, ss::tombstone("membership", mid, ver + "~"));
  ASSERT_TRUE(gone.has_value()) << err(gone);
  EXPECT_FALSE(std::get<ss::DecryptedMembership>(*gone).live);
}

// The three ciphertexts are absent, undecodable, and decodable but only three bytes long. A live
// record would fail on each of them; with the deleted flag set they all open with no payload,
// which shows that the flag is looked at before the ciphertext.
TEST_F(DecryptRecord, TombstonesOpenWithoutDecodingAnything) {
  for (std::optional<std::string> ct :
       {std::optional<std::string>(), std::optional<std::string>("%%not base64"), std::optional<std::string>("AAAA")}) {
    SyncRecord t{id, "inline", ver + "~", true, ct};
    auto opened = ss::decrypt_record(key, t);
    ASSERT_TRUE(opened.has_value()) << err(opened);
    EXPECT_EQ(std::get<ss::DecryptedInline>(*opened).payload, std::nullopt);
  }
}

// Kinds are matched with case, so "Block" is as unknown as "note". Id, version and ciphertext are
// all unusable here, yet the result is a success holding UnknownKind: the kind has to be looked at
// first, or these records would fail on their ids.
TEST_F(DecryptRecord, UnknownKindsAreNotExamined) {
  for (const char* type : {"Block", "note", ""}) {
    SyncRecord r{"not an id", type, "no version", false, std::nullopt};
    auto opened = ss::decrypt_record(key, r);
    ASSERT_TRUE(opened.has_value()) << type;
    EXPECT_TRUE(std::holds_alternative<ss::UnknownKind>(*opened));
  }
}

TEST_F(DecryptRecord, EnvelopesThatDoNotOpen) {
  auto good = sealed("collection", collection_payload);
  // Each call starts from a new copy of the good record, so a case differs from it in exactly one
  // respect and cases can't affect one another.
  auto with = [&](auto change) {
    SyncRecord r = good;
    change(r);
    return err(ss::decrypt_record(key, r));
  };
  // 41 bytes is the size of an envelope around an empty payload, long enough to pass the length
  // check. The first byte is the format, so setting it to 2 gets the record refused for its format
  // and not for its size.
  std::string forty_one(41, '\0');
  forty_one[0] = 2;
  std::string tampered = *good.ciphertext;
  {
    auto bytes = *crypto::base64_decode(tampered);
    // One flipped bit is enough. Byte 30 lies past the format byte and inside the 80-byte
    // envelope, so length and format still pass and the failure comes from the decryption.
    bytes[30] ^= 0x01;
    tampered = crypto::base64_encode(bytes);
  }
  const std::string wrong_kind_id = id;
  struct Case {
    std::string name, expected;
    std::function<void(SyncRecord&)> change;
  };
  // The last three rows leave the ciphertext alone and change the version, id or kind. The new
  // values are well formed, so they pass the shape checks and fail only because the envelope is
  // bound to the values it was sealed with. Without that binding, a ciphertext could be moved to
  // another record.
  const std::vector<Case> cases = {
      {"no ciphertext", "missing ciphertext", [](SyncRecord& r) { r.ciphertext.reset(); }},
      {"short", crypto::kCiphertextTooShort, [](SyncRecord& r) { r.ciphertext = "AAAA"; }},
      {"format 2", "unsupported envelope format 2",
       [&](SyncRecord& r) { r.ciphertext = crypto::base64_encode(crypto::as_bytes(forty_one)); }},
      {"not base64", "", [](SyncRecord& r) { r.ciphertext = "@@@@"; }},
      {"tampered byte", crypto::kDecryptionFailed, [&](SyncRecord& r) { r.ciphertext = tampered; }},
      {"other version", crypto::kDecryptionFailed, [](SyncRecord& r) { r.version = base::uuid::v7(); }},
      {"other id", crypto::kDecryptionFailed, [](SyncRecord& r) { r.record_id = base::uuid::v7(); }},
      {"other kind", crypto::kDecryptionFailed, [](SyncRecord& r) { r.record_type = "block"; }},
  };
  for (const auto& c : cases) {
    const std::string got = with(c.change);
    if (c.expected.empty()) {
      EXPECT_NE(got, "<ok>") << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  // The record is unchanged and only the key differs. The error is the same as for a tampered
  // envelope, so the message can't tell the two causes apart.
  SyncRecord other_key = good;
  EXPECT_EQ(err(ss::decrypt_record(ss::SecretKey::generate(), other_key)), crypto::kDecryptionFailed);

  // An envelope that opens but whose payload is not the kind's document.
  EXPECT_EQ(err(ss::decrypt_record(key, sealed("block", "[1]"))), "struct BlockPayload: expected an object");
}

// None of these records has a ciphertext, so a live one would report "missing ciphertext" if its
// id and version were not checked first. The id comes before the version: the 100000-character id
// also has a version without the "~" a deletion needs, but the id is what gets reported.
TEST_F(DecryptRecord, HostileIdsAndVersionsAreRefusedBeforeOpening) {
  const std::string uuid = base::uuid::v7();
  struct Case {
    std::string type, id, version;
    bool deleted;
    std::string expected;
  };
  // A live version is a bare UUID, and a deleted one is a UUID with exactly one "~". Replacing the
  // hyphen at position 8 with a zero byte keeps the length at 36, so a length check alone would
  // accept it. The last row shows how an id is quoted in an error: each newline becomes "?" and
  // the text is cut after 80 characters.
  const std::vector<Case> cases = {
      {"block", "../../etc", ver, false, "bad record id: expected a UUID"},
      {"block", uuid + "x", ver, false, "bad record id: expected a UUID"},
      {"inline", std::string(uuid).replace(8, 1, "\0", 1), ver, false, "bad record id: expected a UUID"},
      {"collection", std::string(100000, 'a'), ver, true, "bad record id: expected a UUID"},
      {"block", uuid, "zzz", false, "bad version: expected a UUID"},
      {"block", uuid, ver + "~", false, "bad version: expected a UUID"},
      {"block", uuid, ver, true, "bad version: expected a UUID followed by \"~\""},
      {"block", uuid, ver + "~~", true, "bad version: expected a UUID followed by \"~\""},
      {"block", uuid, "~", true, "bad version: expected a UUID followed by \"~\""},
      {"membership", "abc", ver + "~", true, "bad membership id abc"},
      {"membership", uuid + "/c1/x", ver, false,
       "bad record id: expected a block UUID and a collection UUID joined by \"/\""},
      {"membership", "/" + uuid, ver, false,
       "bad record id: expected a block UUID and a collection UUID joined by \"/\""},
      {"membership", std::string(200, '\n'), ver, true, "bad membership id " + std::string(80, '?') + "..."},
  };
  for (const auto& c : cases) {
    SyncRecord r{c.id, c.type, c.version, c.deleted, std::nullopt};
    // The id is shortened in the failure message because one row's id is 100000 characters long.
    EXPECT_EQ(err(ss::decrypt_record(key, r)), c.expected) << c.type << " " << c.id.substr(0, 50) << " " << c.version;
  }
}

}  // namespace
