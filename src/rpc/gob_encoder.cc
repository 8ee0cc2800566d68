/*
 * Builds the byte strings that a net/rpc gob peer expects. Define writes a struct type definition
 * and assigns the next id from nextId_. Request, Response and EmptyStruct define their type on
 * first use and put that definition ahead of the value in the returned bytes, so the returned
 * strings must reach the stream in call order. String and Int use predeclared type ids and need no
 * definition.
 */
#include "rpc/gob_encoder.h"

#include "rpc/gob_types.h"
#include "rpc/gob_wire.h"

namespace rilko {

int64_t GobEncoder::Define(std::string& out, std::string_view name, std::initializer_list<FieldDef> fields) {
  // Ids follow the order of first use: whichever of Request, Response or EmptyStruct comes first
  // gets 65, the next 66, and so on.
  int64_t id = nextId_++;
  std::string body;
  // The negated id marks the message as a type definition, not a value.
  GobPutInt(body, -id);
  GobPutUint(body, 3);  // wireType field 2: StructT
  GobPutUint(body, 1);  // structType field 0: CommonType
  // Name is CommonType field 0 and Id is field 1, counted from -1: delta 1 reaches Name and
  // another 1 reaches Id, while without a Name a single delta of 2 reaches Id.
  if (!name.empty()) {
    GobPutUint(body, 1);  // Name
    GobPutString(body, name);
    GobPutUint(body, 1);  // Id
  } else {
    GobPutUint(body, 2);  // Id (the empty Name is left out)
  }
  GobPutInt(body, id);
  GobPutUint(body, 0);  // end of CommonType
  if (fields.size() != 0) {
    GobPutUint(body, 1);  // structType field 1: Field
    // The field list is a slice: its length, then each element as a record with Name (delta 1) and
    // Id (delta 1), closed by a zero.
    GobPutUint(body, fields.size());
    for (const FieldDef& field : fields) {
      GobPutUint(body, 1);
      GobPutString(body, field.name);
      GobPutUint(body, 1);
      GobPutInt(body, field.id);
      GobPutUint(body, 0);
    }
  }
  GobPutUint(body, 0);  // end of structType
  GobPutUint(body, 0);  // end of wireType
  GobAppendMessage(out, body);
  return id;
}

std::string GobEncoder::Request(std::string_view serviceMethod, uint64_t seq) {
  std::string out;
  // An id of 0 means the type has not been sent yet; its definition then goes into out ahead of
  // the header.
  if (requestId_ == 0) {
    requestId_ = Define(out, "Request", {{"ServiceMethod", kGobString}, {"Seq", kGobUint}});
  }
  AppendHeader(out, requestId_, serviceMethod, seq, {});
  return out;
}

std::string GobEncoder::Response(std::string_view serviceMethod, uint64_t seq, std::string_view error) {
  std::string out;
  if (responseId_ == 0) {
    responseId_ = Define(out, "Response", {{"ServiceMethod", kGobString}, {"Seq", kGobUint}, {"Error", kGobString}});
  }
  AppendHeader(out, responseId_, serviceMethod, seq, error);
  return out;
}

void GobEncoder::AppendHeader(std::string& out, int64_t typeId, std::string_view serviceMethod, uint64_t seq,
                              std::string_view error) {
  std::string body;
  GobPutInt(body, typeId);
  // Field deltas count from the last field written; zero fields are skipped.
  int last = -1;
  if (!serviceMethod.empty()) {
    GobPutUint(body, 0 - last);
    GobPutString(body, serviceMethod);
    last = 0;
  }
  if (seq != 0) {
    GobPutUint(body, 1 - last);
    GobPutUint(body, seq);
    last = 1;
  }
  if (!error.empty()) {
    GobPutUint(body, 2 - last);
    GobPutString(body, error);
  }
  GobPutUint(body, 0);
  GobAppendMessage(out, body);
}

std::string GobEncoder::String(std::string_view value) {
  std::string body;
  GobPutInt(body, kGobString);
  GobPutUint(body, 0);  // singleton delta
  GobPutString(body, value);
  std::string out;
  GobAppendMessage(out, body);
  return out;
}

std::string GobEncoder::Int(int64_t value) {
  std::string body;
  GobPutInt(body, kGobInt);
  GobPutUint(body, 0);
  GobPutInt(body, value);
  std::string out;
  GobAppendMessage(out, body);
  return out;
}

std::string GobEncoder::EmptyStruct() {
  std::string out;
  // The empty name makes Define leave the Name out, and a value of this type is just its id and
  // the closing zero.
  if (emptyId_ == 0) emptyId_ = Define(out, "", {});
  std::string body;
  GobPutInt(body, emptyId_);
  GobPutUint(body, 0);
  GobAppendMessage(out, body);
  return out;
}

}  // namespace rilko
