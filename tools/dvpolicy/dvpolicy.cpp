// dvpolicy: writes and reads policy-collection files, and shows what the service would
// make of them for one Windows user on this machine.
#include <windows.h>

#include <charconv>
#include <cwctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <easylogging++.h>

#include <brenhall/Exceptions.h>
#include <brenhall/Text.h>
#include <dwplatform/platform.h>

#include "engine/EngineConfig.h"
#include "policy/ApiCollections.h"
#include "store/ContentFilterStore.h"
#include "policy/MacroDictionary.h"
#include "PolicyFiles.h"
#include "policy/PolicyValues.h"

INITIALIZE_EASYLOGGINGPP

namespace {

const char kUsage[] =
    "Usage: dvpolicy [--verbose] [--device-type N] COMMAND ARGS...\n"
    "\n"
    "Writes and reads the service's policy-collection files (NUMBER.dat in the database folder).\n"
    "\n"
    "Commands:\n"
    "  write DBDIR NUMBER VERSION      standard input (the collection as JSON) becomes NUMBER.dat\n"
    "  dump FILE                       {\"number\": N, \"version\": V, \"collection\": {...}}\n"
    "  resolve DBDIR DOMAIN USER SESSION\n"
    "                                  the user's resolved settings: role, access, category states\n"
    "                                  other than BLOCK, and the application rule lists\n"
    "  check-app DBDIR DOMAIN USER SESSION PATH\n"
    "                                  the application-policy verdict for the program at PATH\n"
    "\n"
    "Collections: 1 database updates, 2 permission descriptions, 4 content filters, 6 devices,\n"
    "8 settings, 10 roles, 11 role users, 14 desktop items, 15 desktops, 17 application\n"
    "categories, 18 user application filters, 19 system application filters.\n"
    "JSON is protobuf's JSON mapping of the collection message (field names as in the schema,\n"
    "64-bit numbers and bytes as strings). A VERSION of -1 stores the file's version plus one.\n"
    "DBDIR and FILE may be in Unix or Windows form.\n"
    "\n"
    "Options:\n"
    "  --verbose         the service's log lines on standard error\n"
    "  --device-type N   DeviceType (2: terminal server); default: the agent configuration's, else 1\n"
    "  --app-dir DIR     the service's program folder; default: the installed service's folder.\n"
    "                    Path macros ({APP_DIR}, {WIN_DIR}, {PF_DIR} ...) and the agent configuration\n"
    "                    (DIR\\..\\agent.cfg) are those of this machine, as the service sets them\n"
    "  --help            this text\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A decimal argument, whole: "abc", "8x" or a value out of range is a usage error.
template <class T>
T ParseNumber(const std::string& text, const char* what) {
    T value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        throw UsageError(std::string(what) + " must be a decimal number, not '" + text + "'");
    return value;
}

struct Options {
    bool verbose = false;
    bool deviceTypeGiven = false;
    std::int32_t deviceType = 1;
    std::string appDir;
};

// Log lines go to standard error, leaving standard output to the result.
class StderrDispatch : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override {
        std::fprintf(stderr, "%s\n", data->logMessage()->message().c_str());
    }
};

void ConfigureLogging(bool verbose) {
    el::Configurations config;
    config.setToDefault();
    config.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    config.setGlobally(el::ConfigurationType::ToFile, "false");
    el::Loggers::setDefaultConfigurations(config, true);
    if (verbose) el::Helpers::installLogDispatchCallback<StderrDispatch>("dvpolicy-stderr");
}

std::string ReadStdin() {
    std::ostringstream out;
    out << std::cin.rdbuf();
    return out.str();
}

void Need(const std::vector<std::string>& args, std::size_t count) {
    if (args.size() != count) throw UsageError("wrong number of arguments for " + args[0]);
}

// Set once a command works on the machine (a path on its drives, or its services and
// folders): the errors then name the machine's root.
bool g_onMachine = false;

std::wstring MachinePath(const std::string& argument) {
    std::wstring path = dvpolicy::ArgumentPath(argument);
    if (path.size() >= 2 && path[1] == L':' && std::towupper(path[0]) != L'Z') g_onMachine = true;
    return path;
}

std::string MachineNote() {
    return g_onMachine ? " (on the machine at " + dwplatform::PlatformRoot().string() + ")" : std::string();
}

std::wstring DbDir(const std::string& argument) {
    std::wstring dir = MachinePath(argument);
    if (dir.empty() || dir.back() != L'\\') dir += L'\\';
    return dir;
}

const char* InetStateName(std::int32_t state) {
    switch (state) {
        case 0:
            return "INET_CHECK";
        case 1:
            return "INET_BLOCK";
        case 2:
            return "INET_ALLOW";
        case 4:
            return "INET_STRICT";
        default:
            return "";
    }
}

const char* ControlStateName(std::int32_t state) {
    switch (state) {
        case 0:
            return "CHECK";
        case 1:
            return "BLOCK";
        case 2:
            return "ALLOW";
        case 3:
            return "DEPENDS_ON_USER";
        default:
            return "?";
    }
}

// The service's program folder: where the installed service runs from, else empty.
std::wstring InstalledServiceFolder() {
    std::wstring folder;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return folder;
    SC_HANDLE service = OpenServiceW(manager, L"dravik", SERVICE_QUERY_CONFIG);
    if (service) {
        DWORD needed = 0;
        QueryServiceConfigW(service, nullptr, 0, &needed);
        std::vector<BYTE> buffer(needed);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (needed && QueryServiceConfigW(service, config, needed, &needed) && config->lpBinaryPathName) {
            std::wstring path = config->lpBinaryPathName;
            if (!path.empty() && path[0] == L'"') path = path.substr(1, path.find(L'"', 1) - 1);
            const std::size_t slash = path.find_last_of(L"\\/");
            if (slash != std::wstring::npos) folder = path.substr(0, slash + 1);
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return folder;
}

// The collections of the folder, loaded as the service loads them (no database work),
// with the macro dictionary the service's configuration builds on this machine.
struct Resolver {
    Resolver(const std::string& dbDirArgument, const Options& options)
        : dbDir(DbDir(dbDirArgument)), store(dbDir) {
        // The service's folder, the path macros and the agent configuration are the machine's.
        if (const std::string problem = dwplatform::PlatformRootProblem(); !problem.empty())
            throw std::runtime_error(problem);
        g_onMachine = true;
        const DWORD attributes = GetFileAttributesW(dbDir.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw std::runtime_error("no database folder " + brenhall::WStringToString(dbDir, CP_UTF8));
        // The data folder holds the database folder ("...\\Agent\\DB\\").
        std::wstring dataDir = dbDir.substr(0, dbDir.size() - 1);
        dataDir = dataDir.substr(0, dataDir.find_last_of(L"\\/") + 1);
        const std::wstring appDir =
            options.appDir.empty() ? InstalledServiceFolder() : dvpolicy::ArgumentPath(options.appDir);
        const std::int32_t agentDeviceType = engineconfig::SetMachineMacros(macros, appDir, dataDir);
        api = std::make_unique<ApiCollections>(dbDir, store, macros,
                                               options.deviceTypeGiven ? options.deviceType : agentDeviceType,
                                               options.verbose);
        api->LoadCollectionFiles();
        // A file that is there but does not load would make its rules silently absent.
        const PolicyCollectionRefs refs = api->Refs();
        const std::pair<std::wstring, bool> files[] = {
            {refs.appCategories.GetPath(), refs.appCategories.IsLoaded()},
            {refs.userAppFilters.GetPath(), refs.userAppFilters.IsLoaded()},
            {refs.systemAppFilters.GetPath(), refs.systemAppFilters.IsLoaded()},
            {refs.desktops.GetPath(), refs.desktops.IsLoaded()},
            {refs.desktopItems.GetPath(), refs.desktopItems.IsLoaded()},
            {refs.devices.GetPath(), refs.devices.IsLoaded()},
            {refs.roles.GetPath(), refs.roles.IsLoaded()},
            {refs.roleUsers.GetPath(), refs.roleUsers.IsLoaded()},
            {refs.settings.GetPath(), refs.settings.IsLoaded()},
            {refs.permissionDescriptions.GetPath(), refs.permissionDescriptions.IsLoaded()}};
        for (const auto& [path, loaded] : files) {
            if (!loaded && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
                throw std::runtime_error("cannot read " + brenhall::WStringToString(path, CP_UTF8));
        }
    }
    std::wstring dbDir;
    brenhall::ContentFilterStore store;
    brenhall::MacroDictionary macros;
    std::unique_ptr<ApiCollections> api;
};

int Run(const std::vector<std::string>& args, const Options& options) {
    const std::string& cmd = args[0];
    if (cmd == "write") {
        Need(args, 4);
        const int number = ParseNumber<int>(args[2], "NUMBER");
        const auto version = ParseNumber<std::int64_t>(args[3], "VERSION");
        auto message = dvpolicy::NewCollectionMessage(number);
        if (!message) throw UsageError("unknown collection number " + args[2]);
        const std::wstring dbDir = DbDir(args[1]);
        dvpolicy::MessageFromJson(ReadStdin(), *message);
        dvpolicy::WriteCollection(dbDir, number, *message, version);
        return 0;
    }
    if (cmd == "dump") {
        Need(args, 2);
        const std::wstring path = MachinePath(args[1]);
        const int number = dvpolicy::CollectionNumberFromPath(path);
        if (number < 0) throw UsageError(args[1] + ": the file name carries no collection number (NUMBER.dat)");
        if (!dvpolicy::NewCollectionMessage(number))
            throw UsageError(args[1] + ": " + std::to_string(number) +
                             " is not the number of a collection (see Collections below)");
        std::int64_t version = 0;
        const auto message = dvpolicy::ReadCollectionFile(path, number, version);
        std::printf("{\"number\": %d, \"version\": %lld, \"collection\": %s}\n", number,
                    static_cast<long long>(version), dvpolicy::MessageToJson(*message).c_str());
        return 0;
    }
    if (cmd == "resolve") {
        Need(args, 5);
        Resolver r(args[1], options);
        const auto settings = r.api->GetUserSettings(brenhall::StringToWString(args[2], CP_UTF8),
                                                     brenhall::StringToWString(args[3], CP_UTF8),
                                                     ParseNumber<std::int32_t>(args[4], "SESSION"));
        std::printf("%s\n", settings->ToString().c_str());
        std::printf("AppAccess: %s\n", AppControlStateName(settings->GetEffectiveAppAccess()).c_str());
        std::printf("InetAccess: %s\n", InetStateName(settings->GetEffectiveInetAccess()));
        std::printf("InetStrictCategory: %u\n", settings->GetEffectiveInetStrictCategory());
        for (int category = 0; category < 256; ++category) {
            const std::int32_t state = settings->categoryStates[static_cast<std::size_t>(category)];
            if (state != 1) std::printf("Category %d: %s\n", category, ControlStateName(state));
        }
        const std::pair<const char*, const PathRuleList*> lists[] = {
            {"AppBlackList", &settings->AppBlackList},
            {"AppWhiteList", &settings->AppWhiteList},
            {"AppInetBlackList", &settings->AppInetBlackList},
            {"AppInetWhiteList", &settings->AppInetWhiteList},
            {"SystemAppWhiteList", &settings->SystemAppWhiteList}};
        for (const auto& [name, list] : lists) {
            std::printf("%s: %s\n", name,
                        brenhall::WStringToString(list->PathRulesToText(), CP_UTF8).c_str());
        }
        return 0;
    }
    if (cmd == "check-app") {
        Need(args, 6);
        Resolver r(args[1], options);
        const auto settings = r.api->GetUserSettings(brenhall::StringToWString(args[2], CP_UTF8),
                                                     brenhall::StringToWString(args[3], CP_UTF8),
                                                     ParseNumber<std::int32_t>(args[4], "SESSION"));
        const AppCheckResult result = settings->CheckApp(brenhall::StringToWString(args[5], CP_UTF8));
        std::printf("allowed=%d state=%s rule=%s\n", result.allowed ? 1 : 0,
                    appfilter::StateName(result.state).c_str(), result.ruleId.c_str());
        return 0;
    }
    throw UsageError("unknown command '" + cmd + "'");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    Options options;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--help" || a == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (a == "--verbose") {
                options.verbose = true;
                continue;
            }
            if (a == "--device-type") {
                if (i + 1 >= argc) throw UsageError("--device-type needs a value");
                options.deviceType = ParseNumber<std::int32_t>(argv[++i], "--device-type");
                options.deviceTypeGiven = true;
                continue;
            }
            if (a == "--app-dir") {
                if (i + 1 >= argc) throw UsageError("--app-dir needs a value");
                options.appDir = argv[++i];
                continue;
            }
            args.push_back(a);
        }
        if (args.empty()) throw UsageError("no command");
        ConfigureLogging(options.verbose);
        return Run(args, options);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "dvpolicy: %s\n\n%s", e.what(), kUsage);
        return 2;
    } catch (const brenhall::BhException& e) {
        std::fprintf(stderr, "dvpolicy: %s%s\n", e.GetDescription().c_str(), MachineNote().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dvpolicy: %s%s\n", e.what(), MachineNote().c_str());
        return 1;
    }
}
