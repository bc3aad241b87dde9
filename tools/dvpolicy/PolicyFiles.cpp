#include "PolicyFiles.h"

#include <windows.h>

#include <cctype>
#include <stdexcept>

#include <google/protobuf/util/json_util.h>

#include <brenhall/DvTxtFile.h>
#include <brenhall/Text.h>
#include <dwplatform/paths.h>
#include <dwplatform/platform.h>

#include "devices_service.pb.h"
#include "filter_service.pb.h"
#include "filter_service_defs.pb.h"
#include "roles_service.pb.h"
#include "settings_service.pb.h"
#include "updates_service.pb.h"

namespace dvpolicy {

std::unique_ptr<google::protobuf::Message> NewCollectionMessage(int number) {
    switch (number) {
        case 1:
            return std::make_unique<dwpb::BhDbUpdatesCollection>();
        case 2:
            return std::make_unique<dwpb::PermissionDescriptionsCollection>();
        case 4:
            return std::make_unique<dwpb::ContentFiltersCollection>();
        case 6:
            return std::make_unique<dwpb::DevicesCollection>();
        case 8:
            return std::make_unique<dwpb::SettingsCollection>();
        case 10:
            return std::make_unique<dwpb::RolesCollection>();
        case 11:
            return std::make_unique<dwpb::RoleUsersCollection>();
        case 14:
            return std::make_unique<dwpb::DesktopItemsCollection>();
        case 15:
            return std::make_unique<dwpb::DesktopsCollection>();
        case 17:
            return std::make_unique<dwpb::AppCategoriesCollection>();
        case 18:
        case 19:
            return std::make_unique<dwpb::AppFiltersCollection>();
        default:
            return nullptr;
    }
}

int CollectionNumberFromPath(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const auto dot = name.find(L'.');
    if (dot == 0 || dot == std::wstring::npos) return -1;
    for (std::size_t i = 0; i < dot; ++i) {
        if (name[i] < L'0' || name[i] > L'9') return -1;
    }
    return brenhall::StringToInt(brenhall::WStringToString(name.substr(0, dot), CP_UTF8));
}

void WriteCollectionFile(const std::wstring& path, const google::protobuf::Message& collection,
                         std::int64_t version) {
    std::string body;
    if (!collection.SerializeToString(&body)) throw std::runtime_error("cannot serialise the collection");
    brenhall::DvTxtFile file(path);
    file.Write(body.data(), static_cast<std::uint32_t>(body.size()), version);
}

void WriteCollection(const std::wstring& dbDir, int number, const google::protobuf::Message& collection,
                     std::int64_t version) {
    WriteCollectionFile(dbDir + brenhall::IntToWString(number) + L".dat", collection, version);
}

std::unique_ptr<google::protobuf::Message> ReadCollectionFile(const std::wstring& path, int number,
                                                              std::int64_t& version) {
    auto message = NewCollectionMessage(number);
    if (!message) throw std::runtime_error("unknown collection number " + std::to_string(number));
    brenhall::DvTxtFile file(path);
    version = file.GetVersion();
    const std::string body = file.Read();
    if (!message->ParseFromString(body))
        throw std::runtime_error("the body is not a collection of that number");
    return message;
}

std::string MessageToJson(const google::protobuf::Message& message) {
    std::string json;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    options.add_whitespace = true;
    const auto status = google::protobuf::util::MessageToJsonString(message, &json, options);
    if (!status.ok()) throw std::runtime_error("cannot write JSON: " + status.ToString());
    return json;
}

void MessageFromJson(const std::string& json, google::protobuf::Message& message) {
    google::protobuf::util::JsonParseOptions options;
    const auto status = google::protobuf::util::JsonStringToMessage(json, &message, options);
    if (!status.ok()) throw std::runtime_error("the JSON is not that collection: " + status.ToString());
}

std::wstring ArgumentPath(const std::string& argument) {
    const bool drive = argument.size() >= 3 && std::isalpha(static_cast<unsigned char>(argument[0])) &&
                       argument[1] == ':' && (argument[2] == '\\' || argument[2] == '/');
    const bool unc = argument.size() >= 2 && argument[0] == '\\' && argument[1] == '\\';
    if (unc || !drive) return unc ? brenhall::StringToWString(argument, CP_UTF8) : dwplatform::UnixPathToWindows(argument);
    // Drive Z: is the Unix root; every other drive lies on the machine.
    if (std::toupper(static_cast<unsigned char>(argument[0])) != 'Z') {
        const std::string problem = dwplatform::PlatformRootProblem();
        if (!problem.empty()) throw std::runtime_error(argument + " lies on the machine, but " + problem);
    }
    return brenhall::StringToWString(argument, CP_UTF8);
}

}  // namespace dvpolicy
