// dwreplay: replays one HTTP exchange through the network filter and the
// engine over the recording network-filter stand-in, and prints what the
// service decided and posted, one JSON object per line.
#include <windows.h>

#include "engine/FilteringEngine.h"
#include "service/DwFilterService.h"
#include "web/NetFilter.h"

#include <brenhall/Base64.h>
#include <brenhall/Text.h>

#include <dwplatform/netfilter.h>
#include <dwplatform/platform.h>

#include <easylogging++.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

INITIALIZE_EASYLOGGINGPP

namespace {

namespace nf = dwplatform::netfilter;

constexpr nfapi::ENDPOINT_ID kId = 1;
constexpr const char* kDefaultAppDir = "C:\\Program Files\\DravikWEB\\Filter";

const char* const kUsage =
    "usage: dwreplay [options] [REQUEST_FILE]\n"
    "\n"
    "Replays one HTTP exchange through DwFilter's network filter and engine over the\n"
    "recording network-filter stand-in. The raw HTTP request comes from REQUEST_FILE,\n"
    "or from standard input when it is missing or '-'. The machine is the platform\n"
    "root in DW_PLATFORM_ROOT; the data folder is the one the service computes.\n"
    "\n"
    "Steps: connect and connected (pid, 192.0.2.1:port), the TLS part (with --sni),\n"
    "the request (header part, then whole), the response (with --response, header part\n"
    "then whole), closed. Each step prints one JSON object per line:\n"
    "  {\"event\":\"connect\",\"id\":1,\"pid\":N,\"flag\":N}\n"
    "  {\"event\":\"filters\",\"id\":1,\"added\":[[type,flags],...]}\n"
    "  {\"event\":\"tls\",\"host\":\"H\",\"result\":1|3}\n"
    "  {\"event\":\"part\",\"type\":200|201,\"result\":N}\n"
    "  "
    "{\"event\":\"posted\",\"type\":200|201,\"first_line\":\"...\",\"headers\":[[\"Name\",\"value\"],...],\n"
    "   \"body\":\"...\",\"body_base64\":\"...\"}   (body: invalid UTF-8 replaced; body_base64: exact)\n"
    "  {\"event\":\"closed\",\"connections\":N,\"processes\":N}\n"
    "\n"
    "Options:\n"
    "  --pid N            process of the connection (default: this program's own)\n"
    "  --port N           remote port (default 80, or 443 with --sni)\n"
    "  --sni HOST         the connection carries TLS for HOST\n"
    "  --response FILE    a raw HTTP response to replay after the request\n"
    "  --app-dir DIR      the program folder, Windows form (default: the demo's,\n"
    "                     \"C:\\Program Files\\DravikWEB\\Filter\")\n"
    "  --log FILE         write the verbose log lines of the engine and the filter to FILE\n"
    "  --help             this text\n"
    "\n"
    "Exit codes: 0 ran; 1 the platform root does not exist, or the engine or the filter did\n"
    "not start; 2 usage (also a request or response file that is missing, not a regular file\n"
    "or larger than 64 MiB).\n";

struct Options {
    DWORD pid = GetCurrentProcessId();
    int port = 0;
    std::string sni;
    std::string responseFile;
    std::string requestFile = "-";
    std::string appDir = kDefaultAppDir;
    std::string logFile;  // empty: no verbose lines
};

[[noreturn]] void Usage(const std::string& message) {
    std::cerr << "dwreplay: " << message << "\n\n" << kUsage;
    std::exit(2);
}

bool ParseNumber(const std::string& text, long long max, long long& value) {
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = std::stoll(text);
    return value <= max;
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    bool haveFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage(a + " needs a value");
            return argv[++i];
        };
        long long n = 0;
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (a == "--pid") {
            if (!ParseNumber(value(), 0xFFFFFFFFLL, n)) Usage("--pid needs a process id");
            o.pid = static_cast<DWORD>(n);
        } else if (a == "--port") {
            if (!ParseNumber(value(), 65535, n) || n == 0) Usage("--port needs a number from 1 to 65535");
            o.port = static_cast<int>(n);
        } else if (a == "--sni") {
            o.sni = value();
            if (o.sni.empty()) Usage("--sni needs a host");
        } else if (a == "--response") {
            o.responseFile = value();
        } else if (a == "--app-dir") {
            o.appDir = value();
        } else if (a == "--log") {
            o.logFile = value();
            if (o.logFile.empty()) Usage("--log needs a file");
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            Usage("unknown option " + a);
        } else if (!haveFile) {
            o.requestFile = a;
            haveFile = true;
        } else {
            Usage("only one request file");
        }
    }
    if (o.port == 0) o.port = o.sni.empty() ? 80 : 443;
    return o;
}

// The most of a request or response that is read: far above what the proxy face
// keeps of a message's head and scanned body.
constexpr std::uintmax_t kMaxMessageBytes = 64u << 20;

// The whole file, or standard input for "-"; an empty text when it cannot be
// read, with the reason in `why`.
bool ReadAll(const std::string& file, std::string& bytes, std::string& why) {
    if (file == "-") {
        std::ostringstream in;
        in << std::cin.rdbuf();
        bytes = in.str();
        return true;
    }
    // A folder or a FIFO would end in a read error or never end: only regular files.
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        why = std::filesystem::exists(file, error) ? "not a regular file" : "no such file";
        return false;
    }
    if (std::filesystem::file_size(file, error) > kMaxMessageBytes || error) {
        why = "larger than 64 MiB";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        why = "cannot be read";
        return false;
    }
    bytes = text.str();
    return true;
}

// First line, header lines and body of a raw HTTP message (line ends CR LF or LF).
std::vector<std::string> SplitMessage(const std::string& raw) {
    std::size_t lineEnd = raw.find('\n');
    std::string first = raw.substr(0, lineEnd);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    std::string header, body;
    if (lineEnd != std::string::npos) {
        std::size_t pos = lineEnd + 1;
        while (pos < raw.size()) {
            std::size_t end = raw.find('\n', pos);
            std::string line = raw.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? raw.size() : end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) break;
            header += line + "\r\n";
        }
        body = raw.substr(std::min(pos, raw.size()));
    }
    return {first, header + "\r\n", body};
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Valid UTF-8 sequences stay; every byte of an invalid one becomes U+FFFD.
std::string ValidUtf8(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n > 1 && i + n <= bytes.size() && brenhall::IsValidUtf8(bytes.data() + i, n)) {
            out.append(bytes, i, n);
            i += n;
        } else if (n == 1) {
            out += static_cast<char>(c);
            ++i;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

void PrintPosted(const nf::PostedObject& p) {
    auto stream = [&](std::size_t i) { return i < p.streams.size() ? p.streams[i] : std::string(); };
    std::string first = stream(0);
    while (!first.empty() && (first.back() == '\n' || first.back() == '\r')) first.pop_back();
    std::string headers;
    std::istringstream lines(stream(1));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        brenhall::TrimLeft(value, " \t");
        if (!headers.empty()) headers += ",";
        headers +=
            "[" + JsonString(ValidUtf8(line.substr(0, colon))) + "," + JsonString(ValidUtf8(value)) + "]";
    }
    const std::string body = stream(2);
    std::cout << "{\"event\":\"posted\",\"type\":" << static_cast<int>(p.type)
              << ",\"first_line\":" << JsonString(ValidUtf8(first)) << ",\"headers\":[" << headers
              << "],\"body\":" << JsonString(ValidUtf8(body))
              << ",\"body_base64\":" << JsonString(brenhall::Base64Encode(body)) << "}\n";
}

// Prints what was posted since `seen` objects.
void PrintPostedSince(std::size_t& seen) {
    const nf::Record r = nf::Snapshot();
    for (std::size_t i = seen; i < r.posted.size(); ++i) PrintPosted(r.posted[i]);
    seen = r.posted.size();
}

// Header part, then (when the filter asks for it) the whole object.
void ReplayObject(ProtocolFilters::PF_ObjectType type, const std::string& raw, std::size_t& seen) {
    const std::vector<std::string> parts = SplitMessage(raw);
    ProtocolFilters::PFObject* head = nf::MakeObject(type, {parts[0] + "\r\n", parts[1]});
    const auto result = nf::RaiseDataPartAvailable(kId, head);
    head->free();
    std::cout << "{\"event\":\"part\",\"type\":" << static_cast<int>(type)
              << ",\"result\":" << (result ? static_cast<int>(*result) : 0) << "}\n";
    PrintPostedSince(seen);
    if (result != ProtocolFilters::DPCR_FILTER) return;
    ProtocolFilters::PFObject* whole = nf::MakeObject(type, {parts[0] + "\r\n", parts[1], parts[2]});
    nf::RaiseDataAvailable(kId, whole);
    whole->free();
    PrintPostedSince(seen);
}

int Replay(int argc, char** argv) {
    const Options o = ParseOptions(argc, argv);
    std::string request, response, why;
    if (!ReadAll(o.requestFile, request, why)) Usage("cannot read " + o.requestFile + ": " + why);
    if (!o.responseFile.empty() && !ReadAll(o.responseFile, response, why))
        Usage("cannot read " + o.responseFile + ": " + why);
    // The engine reads the machine: a mistyped root must not become a new, empty one.
    if (const std::string problem = dwplatform::PlatformRootProblem(); !problem.empty()) {
        std::cerr << "dwreplay: " << problem << "\n";
        return 1;
    }
    const std::string machine = dwplatform::PlatformRoot().string();

    // Standard output carries only the JSON lines.
    const bool verbose = !o.logFile.empty();
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    conf.setGlobally(el::ConfigurationType::ToFile, verbose ? "true" : "false");
    if (verbose) conf.setGlobally(el::ConfigurationType::Filename, o.logFile);
    el::Loggers::setDefaultConfigurations(conf, true);

    const std::wstring appDir = brenhall::StringToWString(o.appDir, CP_UTF8);
    FilteringEngine* engine = nullptr;
    try {
        engine = new FilteringEngine(appDir, DwFilterService::DataFolder(), verbose);
    } catch (const std::exception& e) {
        std::cerr << "dwreplay: the engine did not start on the machine at " << machine << ": " << e.what()
                  << "\n";
        return 1;
    }
    auto* filter = new NetFilter(appDir, verbose);
    filter->SetEngine(engine);
    if (!filter->Initialize()) {
        std::cerr << "dwreplay: the network filter did not start on the machine at " << machine << ": "
                  << filter->GetLastError() << "\n";
        return 1;
    }

    std::size_t seen = nf::Snapshot().posted.size();
    nfapi::NF_TCP_CONN_INFO info = nf::MakeTcpConnInfo(o.pid, nfapi::NF_D_OUT, 0x0100007F, 49152, 0x010200C0,
                                                       static_cast<std::uint16_t>(o.port));
    nf::RaiseTcpConnectRequest(kId, info);
    std::cout << "{\"event\":\"connect\",\"id\":" << kId << ",\"pid\":" << o.pid
              << ",\"flag\":" << static_cast<std::uint32_t>(info.filteringFlag) << "}\n";
    const std::size_t filtersBefore = nf::Snapshot().filters.size();
    nf::RaiseTcpConnected(kId, info);
    {
        const nf::Record r = nf::Snapshot();
        std::cout << "{\"event\":\"filters\",\"id\":" << kId << ",\"added\":[";
        for (std::size_t i = filtersBefore; i < r.filters.size(); ++i)
            std::cout << (i > filtersBefore ? "," : "") << "[" << r.filters[i].type << ","
                      << r.filters[i].flags << "]";
        std::cout << "]}\n";
    }

    if (!o.sni.empty()) {
        ProtocolFilters::PFObject* tls =
            nf::MakeObject(ProtocolFilters::OT_SSL_HANDSHAKE_OUTGOING, {o.sni + std::string(1, '\0')});
        const auto result = nf::RaiseDataPartAvailable(kId, tls);
        tls->free();
        std::cout << "{\"event\":\"tls\",\"host\":" << JsonString(ValidUtf8(o.sni))
                  << ",\"result\":" << (result ? static_cast<int>(*result) : 0) << "}\n";
    }

    ReplayObject(ProtocolFilters::OT_HTTP_REQUEST, request, seen);
    if (!o.responseFile.empty()) ReplayObject(ProtocolFilters::OT_HTTP_RESPONSE, response, seen);

    nf::RaiseTcpClosed(kId, info);
    std::cout << "{\"event\":\"closed\",\"connections\":" << engine->ConnectionCount()
              << ",\"processes\":" << engine->ProcessIds().size() << "}\n";
    std::cout.flush();

    filter->Done();
    // The engine's threads may still run: end here, before static objects they use go.
    el::Loggers::flushAll();
    ExitProcess(0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Replay(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "dwreplay: " << e.what() << "\n";
        return 1;
    }
}
