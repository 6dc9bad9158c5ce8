#include "dev_host.h"
#include "identity_provider.h"

#include "common/password.h"
#include "common/text.h"
#include "platform/codepage.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/ini_file.h"
#include "protocol/base64.h"
#include "protocol/file_cipher.h"
#include "protocol/xml_text.h"
#include "test_certificates.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <httplib.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qx::devhost {

// Record stores header names in lower case, so the name passed must be lower case too. An absent
// header and an empty one both give an empty string.
std::string RecordedRequest::Header(const std::string& lowerName) const
{
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

// Changes ASCII letters alone ('A' is 65, 'a' is 65 + 32 = 97), so the bytes of multi-byte UTF-8
// characters stay intact and the locale plays no part.
std::string Lower(std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

// Splits at commas, trims the items and drops empty ones: "a.ini, ,b.ini," gives a.ini and b.ini,
// and an empty list gives an empty vector.
std::vector<std::string> SplitList(const std::string& list)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    // After a trailing comma pos equals the size. substr still accepts that position and returns
    // an empty item, which is then dropped.
    while (pos <= list.size()) {
        const auto comma = list.find(',', pos);
        const std::string item =
            TrimText(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (!item.empty())
            out.push_back(item);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

// Percent-encodes what is not a letter, digit or one of - _ . ~, so a space becomes %20 and a
// slash %2F. HandleFile decodes the name again before its lookup.
std::string UrlEncode(const std::string& s)
{
    std::string out;
    char buf[4];
    // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
    // 127 would give where char is signed.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// How one listed file behaves when downloaded, fixed at the time of listing. HandleFile works on
// its own copy, which is cheap because the bytes are shared; null bytes mean that there is nothing
// to serve.
struct ServedFile {
    std::shared_ptr<const std::string> bytes; // what a download delivers, shared with every download
    std::string listedAs;                     // the name in the response
    // The size told in the listing. It may differ on purpose from the number of bytes delivered.
    std::int64_t announced = 0;
    bool encrypted = false;
    int httpStatus = 200;
    int stallSeconds = 0;
    bool cut = false;
    std::string url; // a listed URL that replaces the host's own
};

} // namespace

// The server's state and its request handlers. The handlers run on the server's threads, so what
// they change is reached under one of the two mutexes.
struct DevHost::Impl {
    std::string scenarioFolder, scenarioText;
    platform::DeploymentSettings settings;
    CertificateFiles certs;
    platform::CodePage codePage;
    std::string token, cipherKey, expectedAuth;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    // Zero until Start has bound a port. The listed URLs are built from it.
    int port = 0;
    // Guards requests, files, fileCache, stopping and the update counters. Get is not called while
    // it is held, so it does not nest with changedMutex.
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    std::map<std::string, ServedFile> files; // by download name
    std::map<std::string, std::shared_ptr<const std::string>> fileCache;
    // Scenario values changed at run time (a changed password), by section and key.
    mutable std::mutex changedMutex;
    // Section and key are stored in lower case. An entry with an empty value still counts and
    // hides the scenario's value.
    std::map<std::pair<std::string, std::string>, std::string> changed;
    std::condition_variable stopCv;
    // Set under mutex by Stop and not reset here, so delays asked for afterwards end at once.
    bool stopping = false;
    std::unique_ptr<IdentityProvider> identity;

    Impl(std::string folder, const std::string& certFolder, platform::DeploymentSettings s)
        : scenarioFolder(std::move(folder)), settings(std::move(s)), certs(MakeTestCertificates(certFolder)),
          codePage(settings.Get("HostCodePage").empty() ? "WINDOWS-1252" : settings.Get("HostCodePage"))
    {
        // The paths below are made by plain concatenation, so the folder must end in a slash.
        if (!scenarioFolder.empty() && scenarioFolder.back() != '/')
            scenarioFolder += '/';
        // The scenario is host data, in the host code page.
        platform::ReadWholeFile(scenarioFolder + "scenario.ini", scenarioText);
        // From here on scenario text is UTF-8. Requests are converted on arrival and answers on
        // departure, so comparisons in between use one encoding.
        scenarioText = codePage.ToUtf8(scenarioText);
        token = settings.Require("ApplicationToken");
        cipherKey = settings.Require("FileCipherKey");
        const std::string scrambleKey = settings.Require("ScrambleKey");
        // The settings hold these values scrambled and then in Base64. ScrambleText with the same
        // key serves both directions: it unscrambles here and scrambles in LoginAnswer.
        const std::string user = ScrambleText(Base64ToStr(settings.Require("ServiceUser")), scrambleKey);
        const std::string pass = ScrambleText(Base64ToStr(settings.Require("ServicePassword")), scrambleKey);
        // The complete header value is built once, so Authorized needs just one string comparison.
        expectedAuth = "Basic " + StrToBase64(user + ":" + pass);
    }

    // Looks first at values changed at run time, then at the scenario, and uses the fallback when
    // neither has the key.
    std::string Get(const std::string& section, const std::string& key, const std::string& fallback = "") const
    {
        {
            // The inner block ends the lock before the scenario lookup. No method here writes
            // scenarioText after construction, so reading it needs no lock.
            std::lock_guard lock(changedMutex);
            if (const auto it = changed.find({Lower(section), Lower(key)}); it != changed.end())
                return it->second;
        }
        return platform::FindProfileValue(scenarioText, section, key).value_or(fallback);
    }

    // ChangePassword: the user sections whose scribe (UserID, else the login
    // ID) is `scribe` take the new password, and their password is current again.
    void ChangePassword(const std::string& scribe, const std::string& hexPassword,
                        const std::function<void(const std::string&)>& error)
    {
        const std::string key = settings.Require("ScrambleKey");
        // Undoes the request form step by step: hex to scrambled bytes, to host text, to UTF-8.
        // LoginAnswer goes the opposite way when it checks a password.
        const std::string password = codePage.ToUtf8(ScrambleText(HexDecodeText(hexPassword), key));
        bool found = false;
        // Walks through the user sections in the text itself. Searching on from at + 1 makes
        // progress even when a section is skipped.
        for (std::size_t at = scenarioText.find("[User "); at != std::string::npos;
             at = scenarioText.find("[User ", at + 1)) {
            const auto end = scenarioText.find(']', at);
            if (end == std::string::npos)
                break;
            // Takes the text between the brackets. "[User anna 4711]" gives "User anna 4711",
            // whose second piece, anna, is the login ID.
            const std::string section = scenarioText.substr(at + 1, end - at - 1);
            const std::string loginID = GetPiece(section, 2, ' ');
            // An empty scribe matches no section and so ends in the error below. The search goes
            // on after a match, so a user with sections for several sites is changed in each of
            // them.
            if (scribe.empty() || Lower(Get(section, "UserID", loginID)) != Lower(scribe))
                continue;
            found = true;
            // Locked after the call to Get, which takes the same non-recursive mutex, and released
            // at the end of each pass so that the next Get can lock it.
            std::lock_guard lock(changedMutex);
            changed[{Lower(section), "password"}] = password;
            // An empty value is stored rather than nothing, because Get would otherwise still find
            // "expired" or "force" in the scenario.
            changed[{Lower(section), "passwordstate"}] = "";
        }
        if (!found)
            error("Unknown user");
    }

    // Joins two digits into one byte: "4A" gives 4 * 16 + 10 = 74. A character that is no hex
    // digit counts as 0.
    static std::string HexDecodeText(const std::string& hex)
    {
        auto nibble = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : 0;
        };
        std::string out;
        // The test on i + 1 skips an odd last digit and also holds for an empty string, where
        // size() - 1 would wrap around.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
        return out;
    }
    // Looks for the bracketed name as it stands, so upper and lower case must match the scenario.
    bool Has(const std::string& section) const { return scenarioText.find("[" + section + "]") != std::string::npos; }

    // The wait releases the mutex, so other requests go on meanwhile. The caller must not hold it
    // already. The predicate covers early wake-ups and a Stop that came before the wait.
    void SleepUnlessStopping(int seconds)
    {
        std::unique_lock lock(mutex);
        stopCv.wait_for(lock, std::chrono::seconds(seconds), [&] { return stopping; });
    }

    // The handlers call this before they check credentials, so refused requests are recorded as
    // well. The copy is made before the lock to keep the lock short.
    void Record(const httplib::Request& req)
    {
        RecordedRequest r{req.method, req.target, req.body, {}, req.remote_port};
        for (const auto& [name, value] : req.headers)
            r.headers.emplace(Lower(name), value);
        std::lock_guard lock(mutex);
        requests.push_back(std::move(r));
    }

    // On false the 401 answer is already filled in, and the caller must return without touching
    // it.
    bool Authorized(const httplib::Request& req, httplib::Response& res)
    {
        if (req.get_header_value("Authorization") == expectedAuth)
            return true;
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"ovwebsvc\"");
        res.set_content("Unauthorized", "text/plain");
        return false;
    }

    // Prepares a listed file and returns its response element.
    std::string ListFile(const std::string& name, const std::shared_ptr<const std::string>& content,
                         bool encryptedDefault)
    {
        // The settings of a file come from its own section, such as [File ads.ini], under the name
        // it is requested by and not the name it is listed as.
        const std::string section = "File " + name;
        ServedFile f;
        f.encrypted = TextToInt(Get(section, "Encrypted", encryptedDefault ? "1" : "0")) != 0;
        if (f.encrypted) {
            StringSource in(*content);
            StringSink out;
            // Enciphers into a new buffer. The shared original stays plain for later listings of
            // the same file.
            CipherStream(in, out, cipherKey, CipherDirection::Encipher);
            f.bytes = std::make_shared<const std::string>(out.Data());
        } else {
            f.bytes = content;
        }
        // The size is taken after enciphering, since that is what travels, and before Extra is
        // added.
        f.announced = static_cast<std::int64_t>(f.bytes->size());
        const std::string size = Get(section, "Size");
        if (!size.empty())
            f.announced = TextToInt(size);
        // Makes the download longer than announced: 100 bytes with Extra=5 are listed as 100 and
        // delivered as 105.
        if (const int extra = TextToInt(Get(section, "Extra", "0")); extra > 0)
            f.bytes = std::make_shared<const std::string>(*f.bytes + std::string(static_cast<std::size_t>(extra), 'x'));
        f.listedAs = Get(section, "Name", name);
        f.httpStatus = TextToInt(Get(section, "HttpStatus", "200"));
        f.stallSeconds = TextToInt(Get(section, "Stall", "0"));
        f.cut = TextToInt(Get(section, "Cut", "0")) != 0;
        // Lets the listing say something else about encryption than what was done to the bytes.
        const bool listedEncrypted = TextToInt(Get(section, "ListedEncrypted", f.encrypted ? "1" : "0")) != 0;
        // The default URL carries the key of the files map, not listedAs, because HandleFile looks
        // the file up by that key.
        f.url = Get(section, "Url", "https://127.0.0.1:" + std::to_string(port) + "/files/" + UrlEncode(name));
        std::string element = "<FILE>" + XMLElement("filename", f.listedAs, false) +
                              XMLIntegerElement("size", static_cast<std::int32_t>(f.announced)) +
                              XMLElement("url", f.url, false) + XMLBooleanElement("encrypted", listedEncrypted) +
                              "</FILE>\r\n";
        // Taken last, after the calls to Get and after the element has been built from f, which
        // the next line empties. Listing a name again replaces its entry.
        std::lock_guard lock(mutex);
        files[name] = std::move(f);
        return element;
    }

    // Read once and kept: large files are listed and served without copies.
    std::shared_ptr<const std::string> ScenarioFile(const std::string& name)
    {
        // Held during the disk read, so two requests for one file read it once. The caller must
        // not hold the mutex, or this call would deadlock.
        std::lock_guard lock(mutex);
        auto& cached = fileCache[name];
        if (!cached) {
            std::string data;
            // A file that can't be read is kept as empty content, so adding it to the folder later
            // has no effect on this host.
            if (!platform::ReadWholeFile(scenarioFolder + "files/" + name, data))
                data.clear();
            cached = std::make_shared<const std::string>(std::move(data));
        }
        return cached;
    }

    // Writes just the keys found in the user's section and leaves out the others. The result is
    // UTF-8; Answer converts it to the host code page before listing it.
    std::string AuthenInfoFile(const std::string& userSection)
    {
        std::string ini = "[AuthenInfo]\r\n";
        for (const char* key : {"AuthType", "AuthOrg", "AuthOrgID", "AuthAppID", "AuthAppSecret", "AuthUserID",
                                "AuthDomain", "AuthPreferredUsername", "AuthUserSecret", "AuthTokenRefresh"}) {
            const auto v = platform::FindProfileValue(scenarioText, userSection, key);
            if (v)
                ini += std::string(key) + "=" + *v + "\r\n";
        }
        return ini;
    }

    // Login: the password against the scenario, then the password states or
    // the session values. The caller adds the files (ads.ini by default).
    template <class Field, class ErrorFn>
    std::string LoginAnswer(const Field& field, const std::string& user, const ErrorFn& error)
    {
        // The error callback writes the status into the caller's body and marks the request as
        // failed. The text returned here is appended after it.
        if (!Has(user)) {
            error("Unknown user or site code");
            return {};
        }
        const std::string key = settings.Require("ScrambleKey");
        // Scrambling works on host bytes, so the password leaves UTF-8 first. Otherwise a password
        // with accented letters would not match what ChangePassword decodes.
        const std::string password = codePage.FromUtf8(Get(user, "Password"));
        // With another AuthType the password is not compared at all, and the login goes on to the
        // password states.
        const bool basic = Get(user, "AuthType", "BASIC") == "BASIC";
        if (basic && field("password") != HexEncode(ScrambleText(password, key))) {
            error("INVALID PASSWORD");
            return {};
        }
        const std::string loginSection = "Request Login";
        if (TextToInt(Get(loginSection, "ErrorWithoutMessage", "0")) != 0) {
            error("");
            return {};
        }
        // Checked after the password, so a wrong password for an expired account is still answered
        // with INVALID PASSWORD.
        const std::string state = Lower(Get(user, "PasswordState"));
        if (state == "expired" || state == "force") {
            std::string body;
            error(state == "expired" ? "PASSWORD EXPIRED" : "FORCE PASSWORD CHANGE");
            body += XMLElement("string1", Get(user, "UserID", field("loginid")), false);
            // HandleRequest converts the whole answer to the host code page, so the scrambled host
            // bytes go in as UTF-8 here to come out as they were.
            body += XMLElement("string2", codePage.ToUtf8(ScrambleText(password, key)), false);
            body += XMLElement("string3", Get(user, "PWRulesText"), false);
            body += XMLElement("string4", Get(user, "PWRulesValues"), false);
            body += XMLElement("String5", Get(user, "PastPWList"), false);
            body += XMLBooleanElement("Boolean1", TextToInt(Get(user, "CaseSensitive", "0")) != 0);
            return body;
        }
        const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        // 16 bytes are enough for both: the date takes 10 characters and the time 8, plus the
        // terminator.
        char date[16], time[16];
        std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
        std::strftime(time, sizeof time, "%H:%M:%S", &utc);
        std::string body;
        if (const std::string message = Get(loginSection, "Message"); !message.empty())
            body += XMLElement("errormsg", message, false); // a message that is no error
        // The login section wins over the user section here and for the user ID. For version and
        // build it is the other way round, so one user can differ from the rest.
        body += XMLElement("serialno", Get(loginSection, "SerialNo", Get(user, "SerialNo")), false);
        body += XMLElement("remversion", Get(user, "Version", Get(loginSection, "Version", "5.6")), false);
        body += XMLElement("rembuild", Get(user, "Build", Get(loginSection, "Build", "2306")), false);
        body += XMLElement("installurl", Get(user, "InstallURL", BaseUrl() + "/updates"), false);
        body += XMLElement("string1", date, false) + XMLElement("string2", time, false);
        body += XMLElement("string3", Get(loginSection, "UserID", Get(user, "UserID", field("loginid"))), false);
        body += XMLElement("string4", Get(user, "Doctor"), false);
        body += XMLElement("String5", Get(user, "ClientExe"), false);
        body += XMLElement("String6", Get(user, "DoctorOID"), false);
        return body;
    }

    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port); }

    // The files a successful Login lists: [Request Login] Files, else ads.ini.
    std::string LoginFiles() const
    {
        return platform::FindProfileValue(scenarioText, "Request Login", "Files").value_or("ads.ini");
    }

    // files/<name>, or for ads.ini without one a site file that holds the
    // account and password the program must remove.
    std::shared_ptr<const std::string> LoginFile(const std::string& name, const std::string& user)
    {
        // A real ads.ini in the files folder takes precedence. The generated one is not cached,
        // because its content depends on the user.
        struct stat st {};
        if (Lower(name) != "ads.ini" || ::stat((scenarioFolder + "files/" + name).c_str(), &st) == 0)
            return ScenarioFile(name);
        const std::string ini = "[tessanet]\r\naccount=" + Get(user, "Account", "site-account") +
                                "\r\npassword=" + Get(user, "AccountPassword", "site-secret") +
                                "\r\nsite=" + Get(user, "SerialNo") + "\r\n";
        return std::make_shared<const std::string>(codePage.FromUtf8(ini));
    }

    // Builds the answer in UTF-8. Checks come first, then the work of the named request, then the
    // listed files, and last the envelope, which the Body setting can replace.
    std::string Answer(const std::string& document)
    {
        auto field = [&](const char* name) { return XMLReadString(name, document, ""); };
        const std::string request = field("request");
        const std::string section = "Request " + request;
        std::string body;
        bool failed = false;
        // Setting failed keeps the OK status and the file list out of the answer further down.
        auto error = [&](const std::string& message) {
            failed = true;
            body += XMLElement("status", "ERROR", false) + XMLBooleanElement("error", true) +
                    XMLElement("errormsg", message, false);
        };
        std::string fileList;
        int listed = 0;
        // With a wrong token or a configured Error none of the request's own work is done, so
        // ChangePassword leaves the password as it was.
        if (field("apptoken") != token) {
            error("Invalid application token");
        } else if (!Get(section, "Error").empty()) {
            error(Get(section, "Error"));
        } else {
            // The login ID anna with site code 4711 selects [User anna 4711]. The scribe section
            // is formed in the same way from the scribe field.
            const std::string userSection = "User " + field("loginid") + " " + field("sitecodeforusers");
            const std::string scribeSection = "User " + field("scribe") + " " + field("sitecodeforusers");
            if (request == "GetAuthenInfo") {
                if (!Has(userSection)) {
                    error("Unknown user or site code");
                } else {
                    const std::string serial = Get(section, "SerialNo", Get(userSection, "SerialNo"));
                    body += XMLElement("serialno", serial, false);
                    const bool encrypted = TextToInt(Get(userSection, "AuthInfoEncrypted", "1")) != 0;
                    // Enciphered unless the scenario says otherwise, whereas the files listed
                    // below are plain by default. Serial number 123 gives the name
                    // autheninfo_123.ini.
                    fileList += ListFile(
                        "autheninfo_" + serial + ".ini",
                        std::make_shared<const std::string>(codePage.FromUtf8(AuthenInfoFile(userSection))), encrypted);
                    ++listed;
                }
            } else if (request == "Login") {
                body += LoginAnswer(field, userSection, error);
            } else if (request == "ChangePassword") {
                ChangePassword(field("scribe"), field("password"), error);
            } else if (request == "GetMtsoBranding") {
                // The login passes the password already in its request form, so
                // it arrives encoded twice; the single form is taken as well.
                const std::string key = settings.Require("ScrambleKey");
                const std::string once =
                    HexEncode(ScrambleText(codePage.FromUtf8(Get(scribeSection, "Password")), key));
                // The hex text of the first pass is itself scrambled and encoded again, which
                // makes it twice as long.
                const std::string twice = HexEncode(ScrambleText(once, key));
                if (!Has(scribeSection) || (field("password") != once && field("password") != twice))
                    error("INVALID PASSWORD");
            }
            // Shared by the requests that succeeded. A request name without a branch above also
            // arrives here and is answered with its configured status and files.
            if (!failed) {
                body += XMLElement("status", Get(section, "Status", "OK"), false);
                const bool login = request == "Login";
                for (const auto& name : SplitList(login ? LoginFiles() : Get(section, "Files"))) {
                    fileList += ListFile(name, login ? LoginFile(name, userSection) : ScenarioFile(name), false);
                    ++listed;
                }
            }
        }
        std::string filesElement;
        // Left out when nothing is listed. The count must match the number of FILE elements in
        // fileList.
        if (listed > 0)
            filesElement = "<files>\r\n" + XMLIntegerElement("numfiles", listed) + fileList + "</files>\r\n";
        // Applied after the work is done, so a changed password or a stored file stays in effect
        // even if the answer is spoilt.
        const std::string bodyKind = Get(section, "Body");
        if (bodyKind == "empty")
            return {};
        // Well-formed, but under another root element and without the file list.
        if (bodyKind == "noroot")
            return "<other_response>" + body + "</other_response>";
        // 17 << 20 is 17,825,792 spaces, or 17 MiB, between the root tags.
        if (bodyKind == "huge")
            return "<orvalis_response>" + std::string(17u << 20, ' ') + "</orvalis_response>";
        if (bodyKind == "garbage")
            return "\x01\x02 not xml at all <<<>>>";
        const std::string responseToken = bodyKind == "badtoken" ? "Wrong-Token-0000" : token;
        return "<orvalis_response>\r\n" + XMLElement("apptoken", responseToken, false) +
               XMLElement("request", request, false) + body + filesElement + "</orvalis_response>\r\n";
    }

    void HandleRequest(const httplib::Request& req, httplib::Response& res)
    {
        Record(req);
        if (!Authorized(req, res))
            return;
        const std::string document = codePage.ToUtf8(req.body);
        // The request name is read ahead of Answer so that its delay and status can be applied
        // first.
        const std::string section = "Request " + XMLReadString("request", document, "");
        const int delay = TextToInt(Get(section, "Delay", "0"));
        if (delay > 0)
            SleepUnlessStopping(delay);
        const int status = TextToInt(Get(section, "HttpStatus", "200"));
        // Returns before Answer runs, so a request that is made to fail here changes no password
        // and lists no file.
        if (status != 200) {
            res.status = status;
            res.set_content("host failure", "text/plain");
            return;
        }
        res.set_content(codePage.FromUtf8(Answer(document)), "text/xml");
    }

    void HandleFile(const httplib::Request& req, httplib::Response& res)
    {
        Record(req);
        if (!Authorized(req, res))
            return;
        const std::string name = req.matches[1];
        ServedFile f;
        // The false argument leaves a plus sign as it is instead of turning it into a space.
        const std::string decoded = httplib::detail::decode_url(name, false);
        {
            // Copies the entry under the lock. Listing the name again during a download then does
            // not disturb that download.
            std::lock_guard lock(mutex);
            const auto it = files.find(decoded);
            if (it != files.end())
                f = it->second;
        }
        struct stat st {};
        // Names with a slash and ".." go on to the 404 answer, and the test for a regular file
        // rules out folders. This runs after the lock has ended because ScenarioFile takes it
        // itself.
        if (!f.bytes && decoded.find('/') == std::string::npos && decoded != ".." &&
            ::stat((scenarioFolder + "files/" + decoded).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            f.bytes = ScenarioFile(decoded); // not listed yet: served as it is
        if (!f.bytes) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        if (f.httpStatus != 200) {
            res.status = f.httpStatus;
            res.set_content("file failure", "text/plain");
            return;
        }
        // The provider runs after this method has returned. The captured pointer keeps the bytes
        // alive until then.
        const auto data = f.bytes;
        const std::size_t half = data->size() / 2;
        res.set_content_provider(
            data->size(), "application/octet-stream",
            [this, data, half, f](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::size_t n = std::min<std::size_t>(length, 1 << 16);
                // With 200,000 bytes half is 100,000. The first call sends 65,536 and the second
                // would pass the middle, so it sends 34,464. The next call then starts exactly at
                // half, where the cut or stall is triggered.
                if (offset < half && offset + n > half && (f.cut || f.stallSeconds > 0))
                    n = half - offset; // stop exactly halfway
                // For files of 0 or 1 byte half is 0, and without the second test the cut or stall
                // would come before the first byte.
                if (offset == half && half > 0) {
                    // Fewer bytes have gone out than the response length promised, so the client
                    // sees a broken transfer and not a short file.
                    if (f.cut)
                        return false; // the connection drops
                    if (f.stallSeconds > 0)
                        SleepUnlessStopping(f.stallSeconds);
                }
                return sink.write(data->data() + offset, n);
            });
    }

    // Update files: updates/<path> under the scenario folder, streamed from
    // disk without credentials, as the update file server serves them.
    std::map<std::string, int> updateServed;         // requests per path
    // Adds up over the requests for a path, so a resumed download shows the sum of its parts.
    std::map<std::string, std::int64_t> updateBytes; // body bytes sent per path

    std::int64_t BytesServed(const std::string& path)
    {
        std::lock_guard lock(mutex);
        const auto it = updateBytes.find(path);
        return it == updateBytes.end() ? 0 : it->second;
    }

    void HandleUpdate(const httplib::Request& req, httplib::Response& res)
    {
        Record(req);
        const std::string path = httplib::detail::decode_url(req.matches[1], false);
        // Checks the path part by part. "a//b", "a/" and "../a" get a 404 before they are counted
        // or opened.
        for (std::size_t pos = 0;;) {
            const std::size_t slash = path.find('/', pos);
            const std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
            if (part.empty() || part == "." || part == "..") {
                res.status = 404;
                return;
            }
            if (slash == std::string::npos)
                break;
            pos = slash + 1;
        }
        const std::string section = "Update " + path;
        int served = 0;
        {
            std::lock_guard lock(mutex);
            // The first request for a path sees 0, the next 1. Counting before the delay gives
            // overlapping requests different numbers, and a request that fails below has still
            // used up the first turn.
            served = updateServed[path]++;
        }
        // Delay: seconds of silence before the answer begins, as a slow server.
        if (const int delay = TextToInt(Get(section, "Delay", "0")); delay > 0)
            SleepUnlessStopping(delay);
        if (const int status = TextToInt(Get(section, "HttpStatus", "200")); status != 200) {
            res.status = status;
            res.set_content("update failure", "text/plain");
            return;
        }
        // Shared with the provider, which reads after this method has returned. The file stays
        // open until the last copy of the pointer is gone.
        auto file = std::make_shared<platform::UniqueFd>(
            ::open((scenarioFolder + "updates/" + path).c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        // fstat asks the open descriptor, so type, size and time belong to the very file that is
        // read below.
        if (!*file || ::fstat(file->Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        std::size_t size = static_cast<std::size_t>(st.st_size);
        // A file of 1001 bytes is announced and sent as 500. The ETag still uses the full size, so
        // the validator is that of the whole file.
        if (served == 0 && TextToInt(Get(section, "ShortOnce", "0")) != 0)
            size /= 2; // the first answer is complete but short
        // Ranges as a file server offers them: a validator of the file's
        // version, and If-Range honoured (another version: the whole file).
        char etag[64];
        // Made of the size and the modification time in nanoseconds, both in hex, so a rewritten
        // file normally gets another tag. A size of 4096 begins it with 1000.
        std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                      static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                          static_cast<unsigned long long>(st.st_mtim.tv_nsec));
        char modified[64];
        std::tm tm{};
        ::gmtime_r(&st.st_mtim.tv_sec, &tm);
        std::strftime(modified, sizeof modified, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        const bool ranges = TextToInt(Get(section, "Ranges", "1")) != 0;
        // With Ranges=0 the answer offers no ranges and no validators, and a range sent anyway is
        // dropped below.
        if (ranges) {
            res.set_header("Accept-Ranges", "bytes");
            res.set_header("ETag", etag);
            res.set_header("Last-Modified", modified);
        }
        if (req.has_header("If-Range")) {
            const std::string wanted = req.get_header_value("If-Range");
            // The value must equal the tag or the date as text. The library applies the ranges
            // after the handler returns, so emptying them here makes it send the whole file.
            if (wanted != etag && wanted != modified)
                const_cast<httplib::Request&>(req).ranges.clear(); // the server's own request object
        }
        if (!ranges)
            const_cast<httplib::Request&>(req).ranges.clear();
        // CutOnceAfter: the first answer's connection drops after that many bytes.
        const std::int64_t cutAfter = served == 0 ? TextToInt(Get(section, "CutOnceAfter", "0")) : 0;
        // Counts the bytes of this answer alone and not the file offset, so the cut also works for
        // an answer that starts in the middle of the file.
        auto sent = std::make_shared<std::int64_t>(0);
        res.set_content_provider(
            size, "application/octet-stream",
            [this, file, path, cutAfter, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                char buffer[1 << 16];
                std::size_t want = std::min(length, sizeof buffer);
                if (cutAfter > 0) {
                    if (*sent >= cutAfter)
                        return false;
                    // With CutOnceAfter=100000 and a larger file the calls send 65,536 and then
                    // 34,464 bytes, and the third call ends the connection.
                    want = std::min<std::size_t>(want, static_cast<std::size_t>(cutAfter - *sent));
                }
                // pread takes the position as an argument, so the descriptor needs no seek. A
                // result of 0 means the file has become shorter since fstat, and the answer is
                // broken off.
                const ssize_t n = ::pread(file->Get(), buffer, want, static_cast<off_t>(offset));
                if (n <= 0 || !sink.write(buffer, static_cast<std::size_t>(n)))
                    return false;
                *sent += n;
                // Taken after the read and the write, so a slow client does not hold up other
                // requests. Bytes count once the sink has accepted them.
                std::lock_guard lock(mutex);
                updateBytes[path] += n;
                return true;
            });
    }
};

// Loads the scenario and makes the certificates. Nothing listens until Start is called.
DevHost::DevHost(std::string scenarioFolder, std::string certFolder, platform::DeploymentSettings settings)
    : impl_(std::make_unique<Impl>(std::move(scenarioFolder), certFolder, std::move(settings)))
{}

// Works after an explicit Stop too, as there is then no thread left to join.
DevHost::~DevHost() { Stop(); }

// Returns the port in use, which for port 0 is the one the system chose. Throws when the
// certificate can't be used or the port can't be bound.
int DevHost::Start(int port)
{
    auto& d = *impl_;
    d.server = std::make_unique<httplib::SSLServer>(d.certs.certFile.c_str(), d.certs.keyFile.c_str());
    if (!d.server->is_valid())
        throw Error("qxdevhost: the TLS server could not start with " + d.certs.certFile, ErrorKind::Program);
    // Long client sessions can stay on one connection: it carries up to 100,000 requests and may
    // idle for 5 seconds between them.
    d.server->set_keep_alive_max_count(100000);
    d.server->set_keep_alive_timeout(5);
    d.server->set_tcp_nodelay(true); // no 40 ms Nagle pauses between small responses
    // Limits request bodies to 16 MiB, or 16,777,216 bytes. Responses are not affected.
    d.server->set_payload_max_length(16 * 1024 * 1024);
    // The handlers refer to Impl, which therefore has to live until Stop has joined the listening
    // thread.
    d.server->Post("/ovwebsvc/qxwebsvr.dll/request",
                   [&d](const httplib::Request& req, httplib::Response& res) { d.HandleRequest(req, res); });
    d.server->Get("/files/(.+)", [&d](const httplib::Request& req, httplib::Response& res) { d.HandleFile(req, res); });
    d.server->Get("/updates/(.+)",
                  [&d](const httplib::Request& req, httplib::Response& res) { d.HandleUpdate(req, res); });
    // Body bytes of updates/<path> sent so far, for scripts that check resumed downloads.
    d.server->Get("/served/(.+)", [&d](const httplib::Request& req, httplib::Response& res) {
        // This route does not record the request or ask for credentials, so a script can query it
        // without changing Requests. A path not served so far gives 0.
        res.set_content(std::to_string(d.BytesServed(httplib::detail::decode_url(req.matches[1], false))) + "\n",
                        "text/plain");
    });
    d.identity = std::make_unique<IdentityProvider>(d.scenarioText);
    // The address is passed as a function because the port is not known until the bind below.
    d.identity->Register(*d.server, [&d] { return "https://127.0.0.1:" + std::to_string(d.port); });
    // A failed bind to a given port becomes -1, so the one test below covers both ways of binding.
    d.port =
        port == 0 ? d.server->bind_to_any_port("127.0.0.1") : (d.server->bind_to_port("127.0.0.1", port) ? port : -1);
    if (d.port <= 0)
        throw Error("qxdevhost: unable to listen on 127.0.0.1:" + std::to_string(port), ErrorKind::Network);
    // listen_after_bind blocks until the server is stopped, so it needs a thread of its own.
    d.thread = std::thread([&d] { d.server->listen_after_bind(); });
    // The caller can connect as soon as Start returns, and a Stop right afterwards meets a server
    // that is running.
    while (!d.server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return d.port;
}

// The order matters: delayed handlers are released first, then the server is told to stop, then
// the thread is joined. Otherwise the join could last as long as the longest configured delay.
void DevHost::Stop()
{
    auto& d = *impl_;
    {
        // Setting the flag under the mutex means that a handler about to wait can't miss both the
        // flag and the notification.
        std::lock_guard lock(d.mutex);
        d.stopping = true;
    }
    d.stopCv.notify_all();
    if (d.server)
        d.server->stop();
    if (d.thread.joinable())
        d.thread.join();
}

std::int64_t DevHost::UpdateBytesServed(const std::string& path) const { return impl_->BytesServed(path); }

std::string DevHost::BaseURL() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

// The reference is valid for as long as this DevHost exists.
const std::string& DevHost::CaFile() const { return impl_->certs.caFile; }

// Returns a copy made under the lock, since handlers may add requests while the caller reads.
std::vector<RecordedRequest> DevHost::Requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Clears the recorded requests alone; the update counters and the stored files remain.
void DevHost::ClearRequests()
{
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

} // namespace qx::devhost
