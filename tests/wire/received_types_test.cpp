// The table of received definitions, reached directly: what it keeps of each definition, and the
// limits it refuses at, each with its own error.
#include "wire/received_types.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/decoder_limits.h"
#include "wire/type_definition.h"

namespace wire {
namespace {

TypeDefinition Record(std::string name, int fields) {
  RecordDescription record{{std::move(name), 0}, {}};
  for (int i = 0; i < fields; ++i)
    record.Fields.push_back({"F" + std::to_string(i), kStringId});
  TypeDefinition d;
  d.Record = std::move(record);
  return d;
}

TEST(ReceivedTypes, KeepsEachKindCompactly) {
  ReceivedTypes table(DecoderLimits{});
  ASSERT_TRUE(table.Add(64, Record("Message", 2)).ok());
  TypeDefinition map;
  map.Map = MapDescription{{"map[string]int", 0}, kStringId, kIntId};
  ASSERT_TRUE(table.Add(65, map).ok());
  TypeDefinition array;
  array.Array = ArrayDescription{{"", 0}, kUintId, 3};
  ASSERT_TRUE(table.Add(66, array).ok());

  const ReceivedType* record = table.Find(64);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->kind, ReceivedType::Kind::kRecord);
  EXPECT_EQ(record->name(), "Message");
  ASSERT_EQ(record->field_count, 2u);
  EXPECT_EQ(record->FieldName(record->fields[1]), "F1");
  EXPECT_EQ(record->fields[1].id, kStringId);
  EXPECT_EQ(table.Find(65)->kind, ReceivedType::Kind::kMap);
  EXPECT_EQ(table.Find(65)->key, kStringId);
  EXPECT_EQ(table.Find(65)->element, kIntId);
  EXPECT_EQ(table.Find(66)->length, 3);
  EXPECT_EQ(table.Find(66)->name(), "");
  EXPECT_EQ(table.Find(67), nullptr);
  EXPECT_EQ(table.size(), 3u);
}

TEST(ReceivedTypes, RefusesWhatAPeerMayNotSend) {
  DecoderLimits limits;
  limits.max_definitions = 2;
  limits.max_definition_bytes = 100;
  limits.max_record_fields = 3;
  ReceivedTypes table(limits);
  EXPECT_EQ(table.CheckNew(kStringId).text(), "wire: duplicate type received");  // predefined
  ASSERT_TRUE(table.CheckNew(64).ok());
  ASSERT_TRUE(table.Add(64, Record("R", 3)).ok());
  EXPECT_EQ(table.CheckNew(64).text(), "wire: duplicate type received");

  EXPECT_EQ(
      table.Add(65, Record("R", 4)).text(),
      "wire: record definition of 4 fields exceeds the limit of 3 fields (max_record_fields)");
  EXPECT_EQ(table.Add(65, TypeDefinition{}).text(),
            "wire: invalid definition of type 65: no kind set");
  TypeDefinition two = Record("R", 1);
  two.List = ListDescription{{"", 0}, kIntId};
  EXPECT_EQ(table.Add(65, two).text(),
            "wire: invalid definition of type 65: more than one kind set");
  EXPECT_EQ(table.Find(65), nullptr);  // nothing refused is kept

  ASSERT_TRUE(table.Add(65, Record("S", 1)).ok());
  EXPECT_EQ(table.CheckNew(66).text(),
            "wire: more than 2 type definitions received on one stream (max_definitions)");

  EXPECT_TRUE(table.CountBytes(60).ok());
  EXPECT_TRUE(table.CountBytes(40).ok());
  EXPECT_EQ(table.CountBytes(1).text(),
            "wire: type definitions of more than 100 bytes received on one stream "
            "(max_definition_bytes)");
}

}  // namespace
}  // namespace wire
