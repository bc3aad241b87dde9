// Policy-collection files for operators and tests: the collection message of each
// number, its JSON form, and the settings-file container that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

namespace dvpolicy {

// A new, empty collection message for the collection number; null for an unknown number.
std::unique_ptr<google::protobuf::Message> NewCollectionMessage(int number);
// The number that a collection file's name carries ("C:\DB\8.dat" gives 8); -1 when none.
int CollectionNumberFromPath(const std::wstring& path);

// Writes the message as the collection file at path with the version.
void WriteCollectionFile(const std::wstring& path, const google::protobuf::Message& collection,
                         std::int64_t version);
// Writes the message as dbDir + number + ".dat"; dbDir ends with a backslash.
void WriteCollection(const std::wstring& dbDir, int number, const google::protobuf::Message& collection,
                     std::int64_t version);
// Reads a collection file into the message of its number; throws on failure.
std::unique_ptr<google::protobuf::Message> ReadCollectionFile(const std::wstring& path, int number,
                                                              std::int64_t& version);

// protobuf's JSON mapping; the parse refuses unknown members and throws std::runtime_error.
std::string MessageToJson(const google::protobuf::Message& message);
void MessageFromJson(const std::string& json, google::protobuf::Message& message);

// A command-line path: a Windows path ("C:\x", "Z:/x", "\\server\x") as it is, anything else
// a Unix path in its Windows form. A path on the machine's drives (any but Z:) throws
// std::runtime_error, naming the root, when the platform root cannot be used.
std::wstring ArgumentPath(const std::string& argument);

}  // namespace dvpolicy
