// The gob codec against byte sequences a Go net/rpc client and server wrote.

#include <gtest/gtest.h>

#include <string>

#include "rpc/byte_source.h"
#include "rpc/gob_decoder.h"
#include "rpc/gob_encoder.h"
#include "rpc/gob_wire.h"

namespace rilko {
namespace {

// Converts each pair of hex digits into one byte; a trailing odd digit is ignored because of the i
// + 1 < size bound.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Client to server: the Request definition, then GetProtocol("") with seq 0.
constexpr std::string_view kRequestDef =
    "2fff81030101075265717565737401ff82000102010d536572766963654d6574686f64010c0001035365710106000000";
// These sequences were written by Go's net/rpc. The tests compare against them byte for byte and
// never inspect them piecewise.
constexpr std::string_view kGetProtocolSeq0 = "1dff820118506c7567696e4f626a6563742e47657450726f746f636f6c00";
constexpr std::string_view kEmptyString = "030c0000";
// Echo("hello") with seq 1.
constexpr std::string_view kEchoSeq1 = "18ff820111506c7567696e4f626a6563742e4563686f010100";
constexpr std::string_view kHelloString = "080c000568656c6c6f";
// RilkoRpc.Exit(3) with seq 9, and -1000 as an int body.
constexpr std::string_view kExitSeq9 = "14ff82010d52696c6b6f5270632e45786974010900";
constexpr std::string_view kInt3 = "03040006";
constexpr std::string_view kIntMinus1000 = "050400fe07cf";
// Echo(Weird{A: 7}): a struct type defined in the middle of the stream.
constexpr std::string_view kEchoSeq8 = "18ff820111506c7567696e4f626a6563742e4563686f010800";
constexpr std::string_view kWeirdStruct = "19ff8703010105576569726401ff88000101010141010400000005ff88010e00";

// Server to client (a process that serves only): Response definition, then
// the answers to Exit(3) seq 9, GetProtocol seq 0 and a failing call seq 3.
constexpr std::string_view kResponseDef =
    "3aff8103010108526573706f6e736501ff82000103010d536572766963654d6574686f64010c00010353657101060001054572726f72010c000000";
constexpr std::string_view kExitResponse = "14ff82010d52696c6b6f5270632e45786974010900";
constexpr std::string_view kInt6 = "0304000c";
constexpr std::string_view kGetProtocolResponse = "1dff820118506c7567696e4f626a6563742e47657450726f746f636f6c00";
constexpr std::string_view kProtocolReply =
    "340c00317b2276657273696f6e223a2256312e3030342e303030303030302e30222c2274797065223a225349412044432d3039227d";
constexpr std::string_view kFailResponse =
    "2fff820111506c7567696e4f626a6563742e4661696c01030115556e6d61727368616c20436f6e666967206661696c00";
constexpr std::string_view kEmptyStructDef = "0aff83030102ff84000000";
constexpr std::string_view kEmptyStruct = "03ff8400";

// The encoder test requires encoding this text to give exactly kProtocolReply's bytes, and the
// server-stream decoder test requires decoding those bytes to give this text back.
constexpr char kProtocolJson[] = R"({"version":"V1.004.0000000.0","type":"SIA DC-09"})";

// Each value is encoded, compared with Go's bytes, then decoded again. AtEnd confirms the reader
// consumed exactly the encoded bytes. The unsigned cases straddle the 127/128 one-byte limit, and
// INT64_MIN is included because its magnitude does not fit in an int64.
TEST(GobWire, IntegersMatchGoEncoding) {
  struct Case {
    int64_t value;
    bool isSigned;
    const char* hex;
  } cases[] = {
      {0, false, "00"},       {127, false, "7f"},        {128, false, "ff80"},     {256, false, "fe0100"},
      {-1, true, "01"},       {3, true, "06"},           {-1000, true, "fe07cf"},  {65, true, "ff82"},
      {-65, true, "ff81"},    {INT64_MIN, true, "f8ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string out;
    if (c.isSigned) {
      GobPutInt(out, c.value);
    } else {
      GobPutUint(out, static_cast<uint64_t>(c.value));
    }
    EXPECT_EQ(out, Hex(c.hex));
    GobReader reader(out);
    if (c.isSigned) {
      int64_t back = 0;
      ASSERT_TRUE(reader.Int(&back));
      EXPECT_EQ(back, c.value);
    } else {
      uint64_t back = 0;
      ASSERT_TRUE(reader.Uint(&back));
      EXPECT_EQ(back, static_cast<uint64_t>(c.value));
    }
    EXPECT_TRUE(reader.AtEnd());
  }
}

// One encoder serves the whole stream, so its state carries across calls: only the first Request
// prepends the Request definition.
TEST(GobEncoder, ClientStreamIsByteForByteGos) {
  GobEncoder encoder;
  EXPECT_EQ(encoder.Request("PluginObject.GetProtocol", 0) + encoder.String(""),
            Hex(kRequestDef) + Hex(kGetProtocolSeq0) + Hex(kEmptyString));
  // The definition is sent once per stream.
  EXPECT_EQ(encoder.Request("PluginObject.Echo", 1) + encoder.String("hello"), Hex(kEchoSeq1) + Hex(kHelloString));
  // Int bodies follow the same pattern as strings; -1000 checks a negative value of several bytes.
  EXPECT_EQ(encoder.Request("RilkoRpc.Exit", 9) + encoder.Int(3), Hex(kExitSeq9) + Hex(kInt3));
  EXPECT_EQ(encoder.Int(-1000), Hex(kIntMinus1000));
}

// This is the server's side of the same rule. The Response definition appears only before the
// first response, and the failed call's empty body brings its own type definition the first time
// it is sent.
TEST(GobEncoder, ServerStreamIsByteForByteGos) {
  GobEncoder encoder;
  EXPECT_EQ(encoder.Response("RilkoRpc.Exit", 9, "") + encoder.Int(6),
            Hex(kResponseDef) + Hex(kExitResponse) + Hex(kInt6));
  EXPECT_EQ(encoder.Response("PluginObject.GetProtocol", 0, "") + encoder.String(kProtocolJson),
            Hex(kGetProtocolResponse) + Hex(kProtocolReply));
  EXPECT_EQ(encoder.Response("PluginObject.Fail", 3, "Unmarshal Config fail") + encoder.EmptyStruct(),
            Hex(kFailResponse) + Hex(kEmptyStructDef) + Hex(kEmptyStruct));
  // A second failure reuses the empty record's id.
  EXPECT_EQ(encoder.EmptyStruct(), Hex(kEmptyStruct));
}

// The definition message is consumed inside the first ReadRequestHeader. Once the last body has
// been read, a further header read reports kEof at the clean end of the stream.
TEST(GobDecoder, ReadsGoClientStream) {
  std::string stream = Hex(kRequestDef) + Hex(kGetProtocolSeq0) + Hex(kEmptyString) + Hex(kEchoSeq1) +
                       Hex(kHelloString) + Hex(kExitSeq9) + Hex(kIntMinus1000);
  StringSource source(stream);
  GobDecoder decoder(source);
  std::string error;
  RequestHeader header;
  std::string text;
  int64_t number = 0;

  ASSERT_EQ(decoder.ReadRequestHeader(&header, &error), GobStatus::kOk) << error;
  EXPECT_EQ(header.serviceMethod, "PluginObject.GetProtocol");
  EXPECT_EQ(header.seq, 0u);
  ASSERT_EQ(decoder.ReadString(&text, &error), GobStatus::kOk) << error;
  EXPECT_EQ(text, "");

  ASSERT_EQ(decoder.ReadRequestHeader(&header, &error), GobStatus::kOk) << error;
  EXPECT_EQ(header.serviceMethod, "PluginObject.Echo");
  EXPECT_EQ(header.seq, 1u);
  ASSERT_EQ(decoder.ReadString(&text, &error), GobStatus::kOk) << error;
  EXPECT_EQ(text, "hello");

  ASSERT_EQ(decoder.ReadRequestHeader(&header, &error), GobStatus::kOk) << error;
  EXPECT_EQ(header.seq, 9u);
  ASSERT_EQ(decoder.ReadInt(&number, &error), GobStatus::kOk) << error;
  EXPECT_EQ(number, -1000);

  EXPECT_EQ(decoder.ReadRequestHeader(&header, &error), GobStatus::kEof);
}

// Discard skips the failed call's body whatever its type, consuming the empty struct's definition
// along with its value. This keeps the GetProtocol response that follows aligned.
TEST(GobDecoder, ReadsGoServerStreamIncludingFailedCalls) {
  std::string stream = Hex(kResponseDef) + Hex(kExitResponse) + Hex(kInt6) + Hex(kFailResponse) +
                       Hex(kEmptyStructDef) + Hex(kEmptyStruct) + Hex(kGetProtocolResponse) + Hex(kProtocolReply);
  StringSource source(stream);
  GobDecoder decoder(source);
  std::string error;
  ResponseHeader header;
  int64_t number = 0;
  std::string text;

  ASSERT_EQ(decoder.ReadResponseHeader(&header, &error), GobStatus::kOk) << error;
  EXPECT_EQ(header.serviceMethod, "RilkoRpc.Exit");
  EXPECT_EQ(header.seq, 9u);
  EXPECT_EQ(header.error, "");
  ASSERT_EQ(decoder.ReadInt(&number, &error), GobStatus::kOk) << error;
  EXPECT_EQ(number, 6);

  ASSERT_EQ(decoder.ReadResponseHeader(&header, &error), GobStatus::kOk) << error;
  EXPECT_EQ(header.error, "Unmarshal Config fail");
  EXPECT_EQ(header.seq, 3u);
  ASSERT_EQ(decoder.Discard(&error), GobStatus::kOk) << error;

  ASSERT_EQ(decoder.ReadResponseHeader(&header, &error), GobStatus::kOk) << error;
  EXPECT_EQ(header.error, "");
  ASSERT_EQ(decoder.ReadString(&text, &error), GobStatus::kOk) << error;
  EXPECT_EQ(text, kProtocolJson);
}

// A body of the wrong type fails with kBadValue and Go's error text, but it is still consumed, so
// the seq 1 header and "hello" that follow decode normally. A struct's error names the type by the
// name given in its definition.
TEST(GobDecoder, ArgumentOfAnotherTypeIsSkippedWithGosErrorAndStreamGoesOn) {
  struct Case {
    const char* name;
    std::string body;
    bool wantInt;
    const char* error;
  } cases[] = {
      {"int for string", Hex(kInt3), false, "gob: decoding into local type *string, received remote type int"},
      {"string for int", Hex(kHelloString), true, "gob: decoding into local type *int, received remote type string"},
      {"struct for string", Hex(kWeirdStruct), false,
       "gob: decoding into local type *string, received remote type Weird"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = Hex(kRequestDef) + Hex(kEchoSeq8) + c.body + Hex(kEchoSeq1) + Hex(kHelloString);
    StringSource source(stream);
    GobDecoder decoder(source);
    RequestHeader header;
    std::string error;
    std::string text;
    int64_t number = 0;
    ASSERT_EQ(decoder.ReadRequestHeader(&header, &error), GobStatus::kOk);
    GobStatus status = c.wantInt ? decoder.ReadInt(&number, &error) : decoder.ReadString(&text, &error);
    EXPECT_EQ(status, GobStatus::kBadValue);
    EXPECT_EQ(error, c.error);
    ASSERT_EQ(decoder.ReadRequestHeader(&header, &error), GobStatus::kOk) << error;
    EXPECT_EQ(header.seq, 1u);
    ASSERT_EQ(decoder.ReadString(&text, &error), GobStatus::kOk) << error;
    EXPECT_EQ(text, "hello");
  }
}

// Only the empty stream gives kEof. Faults in message counts or boundaries give kBroken; complete
// messages whose content is refused give kBadValue. Every case except kEof must leave an error
// text.
TEST(GobDecoder, RejectsBrokenStreamsWithoutCrashing) {
  std::string oversize;
  GobPutUint(oversize, kGobMaxMessage + 1);
  std::string header = Hex(kRequestDef) + Hex(kGetProtocolSeq0);
  // A struct definition that announces `fields` fields (and carries them).
  auto structWithFields = [](int64_t id, uint64_t fields) {
    std::string body;
    // The definition's type id is written negated.
    GobPutInt(body, -id);
    body += Hex("0302");  // StructT; structType field 1: Field
    GobPutUint(body, fields);
    for (uint64_t i = 0; i < fields; ++i) body += Hex("0202") + std::string(1, '\0');  // Id: bool
    body += Hex("0000");
    std::string out;
    GobAppendMessage(out, body);
    return out;
  };
  std::string manyDefinitions;
  // The range is inclusive, so this writes kGobMaxTypes + 1 definitions, one more than the limit
  // allows.
  for (int64_t id = kGobFirstUserId; id <= kGobFirstUserId + static_cast<int64_t>(kGobMaxTypes); ++id) {
    manyDefinitions += structWithFields(id, 1);
  }
  struct Case {
    const char* name;
    std::string stream;
    GobStatus status;
  } cases[] = {
      {"empty", "", GobStatus::kEof},
      {"count over the limit", oversize + "xx", GobStatus::kBroken},
      {"count byte out of range", "\x80", GobStatus::kBroken},
      {"zero-length message", std::string(1, '\0'), GobStatus::kBroken},
      {"truncated message", Hex(kRequestDef).substr(0, 20), GobStatus::kBroken},
      {"definitions then end", Hex(kRequestDef), GobStatus::kBroken},
      {"undefined type", Hex("03ff9000"), GobStatus::kBadValue},
      {"not a struct", Hex(kEmptyString), GobStatus::kBadValue},
      {"reserved type id", Hex("0aff0f030102ff84000000"), GobStatus::kBadValue},
      {"most negative type id", Hex("09f8ffffffffffffffff"), GobStatus::kBadValue},
      {"struct of too many fields", structWithFields(65, kGobMaxFields + 1), GobStatus::kBadValue},
      {"too many definitions", manyDefinitions, GobStatus::kBadValue},
      {"duplicate definition", Hex(kRequestDef) + Hex(kRequestDef), GobStatus::kBadValue},
      {"field number past the record", Hex(kRequestDef) + Hex("04ff820501"), GobStatus::kBadValue},
      {"truncated field", Hex(kRequestDef) + Hex("04ff820118"), GobStatus::kBadValue},
      {"record without matching fields", Hex(kWeirdStruct), GobStatus::kBadValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource source(c.stream);
    GobDecoder decoder(source);
    RequestHeader request;
    std::string error;
    EXPECT_EQ(decoder.ReadRequestHeader(&request, &error), c.status);
    if (c.status != GobStatus::kEof) {
      EXPECT_FALSE(error.empty());
    }
  }
  // A body whose message is corrupt inside keeps the stream usable.
  std::string stream = header + Hex("030cff00") + Hex(kEchoSeq1) + Hex(kHelloString);
  StringSource source(stream);
  GobDecoder decoder(source);
  RequestHeader request;
  std::string error;
  std::string text;
  ASSERT_EQ(decoder.ReadRequestHeader(&request, &error), GobStatus::kOk);
  EXPECT_EQ(decoder.ReadString(&text, &error), GobStatus::kBadValue);
  ASSERT_EQ(decoder.ReadRequestHeader(&request, &error), GobStatus::kOk);
  ASSERT_EQ(decoder.ReadString(&text, &error), GobStatus::kOk);
  EXPECT_EQ(text, "hello");
}

// Discard has to follow a type that contains itself through a slice, so the decoder must bound its
// own recursion.
TEST(GobDecoder, SkipsNestedTypesAndRefusesEndlessNesting) {
  // type Node struct { Kids []Node }: slice id 66 of struct 65, nested 3 deep.
  std::string defs;
  {
    std::string body;
    GobPutInt(body, -65);
    body += Hex("03010104");  // StructT, CommonType, Name "Node"
    body += "Node";
    body += Hex("01ff820001010104");  // Id 65; Field count 1; Name "Kids"
    body += "Kids";
    body += Hex("01ff84000000");  // Id 66
    GobAppendMessage(defs, body);
  }
  {
    std::string body;
    GobPutInt(body, -66);
    body += Hex("02010106");  // SliceT, CommonType, Name "[]Node"
    body += "[]Node";
    body += Hex("01ff840001ff820000");  // Id 66; Elem 65
    GobAppendMessage(defs, body);
  }
  // Builds a value of type 65 nested depth levels deep, framed as a single message.
  auto value = [](int depth) {
    // Node{Kids: [Node{Kids: [...]}]}: each level "01 01" (field 1, one element), then zeros.
    std::string body;
    GobPutInt(body, 65);
    for (int i = 0; i < depth; ++i) body += Hex("0101");
    body += std::string(depth + 1, '\0');
    std::string out;
    GobAppendMessage(out, body);
    return out;
  };
  std::string error;
  {
    std::string stream = defs + value(3);
    StringSource source(stream);
    GobDecoder decoder(source);
    // Three levels are within the limit and are skipped without error.
    EXPECT_EQ(decoder.Discard(&error), GobStatus::kOk) << error;
  }
  {
    // At 5000 levels the decoder stops with kBadValue and Go's nesting-depth text, instead of
    // recursing once per level.
    std::string stream = defs + value(5000);
    StringSource source(stream);
    GobDecoder decoder(source);
    EXPECT_EQ(decoder.Discard(&error), GobStatus::kBadValue);
    EXPECT_EQ(error, "gob: invalid nesting depth");
  }
}

}  // namespace
}  // namespace rilko
