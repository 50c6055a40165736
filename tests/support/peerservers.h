// peerservers.h - real servers a test starts for itself on free 127.0.0.1
// ports, each with a configuration written into a folder of the test's own:
// a certificate authority and its leaves made by openssl, nginx (static
// files with ranges, 302s, gzip, a slow location, TLS, an access log that
// tells connections apart), apache2 (for its Digest authentication) and
// squid (a proxy that allows CONNECT to the
// ports it is given and logs every request). Each server stops when its
// object ends; none depends on a server the machine runs itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/childprocess.h"
#include "support/testfiles.h"

// A port nothing listens on now.
inline int PeerServers_FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof(a));
    socklen_t size = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &size);
    close(fd);
    return ntohs(a.sin_port);
}

// True once something accepts on 127.0.0.1:port, false when the child
// ended first or after about a minute.
inline bool PeerServers_WaitListening(int port, const ChildProcess &child) {
    for (int i = 0; i < 6000; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int connected = connect(fd, (sockaddr *)&a, sizeof(a)) == 0;
        close(fd);
        if (connected)
            return true;
        if (child.Pid <= 0 || kill(child.Pid, 0) != 0)
            return false;
        usleep(10000);
    }
    return false;
}

// Stops a server child: SIGTERM, and its exit is waited for.
inline void PeerServers_Stop(ChildProcess &child) {
    if (child.Pid > 0) {
        kill(child.Pid, SIGTERM);
        child.Wait();
    }
}

// The lines of a log file that contain part (all lines for "").
inline std::vector<std::string> PeerServers_LogLines(const std::string &path,
                                                     const std::string &part = "") {
    std::vector<std::string> lines;
    std::string text = CoreTest_ReadFile(path);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.find(part) != std::string::npos)
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// A test certificate authority and leaves it signs, made with openssl in
// Dir: "ca.pem", "ca.key.pem", and per leaf "<name>.pem", "<name>.key.pem".
struct PeerCa {
    std::string Dir;

    bool Create(const std::string &dir) {
        Dir = dir;
        return Run(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -sha256 -subj "
            "'/CN=Peer Test Root' -keyout '" +
            Dir + "/ca.key.pem' -out '" + Dir +
            "/ca.pem' -addext 'basicConstraints=critical,CA:TRUE' -addext "
            "'keyUsage=critical,keyCertSign,cRLSign'");
    }
    std::string Cert() const { return Dir + "/ca.pem"; }

    // A server leaf for subject name common and the subjectAltName list
    // alt ("DNS:localhost,IP:127.0.0.1" unless given).
    // usage is the extendedKeyUsage ("clientAuth" for a client's leaf).
    bool Leaf(const std::string &name, const std::string &common = "localhost",
              const std::string &alt = "DNS:localhost,IP:127.0.0.1",
              const std::string &usage = "serverAuth") const {
        std::string base = Dir + "/" + name;
        CoreTest_WriteFile(base + ".ext",
                           "basicConstraints=critical,CA:FALSE\n"
                           "keyUsage=critical,digitalSignature,keyEncipherment\n"
                           "extendedKeyUsage=" +
                               usage + "\nsubjectAltName=" + alt + "\n");
        return Run("openssl req -newkey rsa:2048 -nodes -sha256 -subj '/CN=" + common +
                   "' -keyout '" + base + ".key.pem' -out '" + base + ".csr'") &&
               Run("openssl x509 -req -days 30 -sha256 -in '" + base + ".csr' -CA '" + Dir +
                   "/ca.pem' -CAkey '" + Dir + "/ca.key.pem' -CAserial '" + Dir +
                   "/ca.srl' -CAcreateserial -extfile '" + base + ".ext' -out '" + base + ".pem'");
    }
    std::string LeafCert(const std::string &name) const { return Dir + "/" + name + ".pem"; }
    std::string LeafKey(const std::string &name) const { return Dir + "/" + name + ".key.pem"; }

   private:
    static bool Run(const std::string &command) {
        int status = -1;
        CoreTest_RunCommand(command + " 2>&1", &status);
        return status == 0;
    }
};

// The access log nginx writes: one line per request,
// "$connection $connection_requests $msec $request $http_x_test
// $http_proxy_authorization".
struct NginxLogLine {
    long Connection = 0;
    long Requests = 0;    // 1 for the first request on that connection
    std::string Msec;     // when the answer ended, as nginx wrote it
    std::string Request;  // "GET /a HTTP/1.1"
    std::string Rest;     // X-Test and Proxy-Authorization ("-" when absent)
};

struct NginxConfig {
    std::string Root;               // static files (ranges are nginx's own)
    std::string CertFile, KeyFile;  // both set: a TLS listener too
    // The suites our client offers: RSA key exchange with AES-CBC.
    std::string Ciphers = "AES128-SHA:AES256-SHA:AES128-SHA256:AES256-SHA256:@SECLEVEL=0";
    std::string SlowRate = "64k";  // "/slow/<file>": the root at this rate
    // "location = <first> { return 302 <second>; }"
    std::vector<std::pair<std::string, std::string>> Redirects;
    std::string Extra;  // more text inside the server block
};

// nginx on free ports: Port (http) and, with a certificate, TlsPort, both
// serving Root, "/slow/" (rate-limited), "/gz/" (gzip, so chunked) and the
// redirects.
struct NginxServer {
    ChildProcess Child;
    std::string Dir;
    int Port = 0;
    int TlsPort = 0;

    bool Start(const std::string &dir, const NginxConfig &config) {
        Dir = dir;
        Port = PeerServers_FreePort();
        bool tls = !config.CertFile.empty() && !config.KeyFile.empty();
        TlsPort = tls ? PeerServers_FreePort() : 0;
        std::string temps;
        for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            temps += std::string(kind) + "_temp_path " + Dir + "/" + kind + ";\n";
        std::string redirects;
        for (const auto &r : config.Redirects)
            redirects += "location = " + r.first + " { return 302 " + r.second + "; }\n";
        std::string conf =
            std::string(geteuid() == 0 ? "user root;\n" : "") +
            "daemon off;\nworker_processes 1;\n" + "pid " + Dir + "/nginx.pid;\nerror_log " + Dir +
            "/error.log info;\nevents {}\n" + "http {\n" + temps +
            "log_format peers '$connection $connection_requests $msec $request $http_x_test "
            "$http_proxy_authorization';\n"
            "access_log " +
            Dir + "/access.log peers;\ndefault_type application/octet-stream;\n" +
            "server {\nlisten 127.0.0.1:" + std::to_string(Port) + ";\n" +
            (tls ? "listen 127.0.0.1:" + std::to_string(TlsPort) + " ssl;\nssl_certificate " +
                       config.CertFile + ";\nssl_certificate_key " + config.KeyFile +
                       ";\nssl_protocols TLSv1 TLSv1.1 TLSv1.2;\nssl_ciphers " + config.Ciphers +
                       ";\n"
                 : "") +
            "server_name localhost;\nroot " + config.Root + ";\n" + "location /slow/ { alias " +
            config.Root + "/; limit_rate " + config.SlowRate + "; }\n" + "location /gz/ { alias " +
            config.Root + "/; gzip on; gzip_types *; gzip_min_length 0; }\n" + redirects +
            config.Extra + "}\n}\n";
        CoreTest_WriteFile(Dir + "/nginx.conf", conf);
        CoreTest_WriteFile(Dir + "/access.log", "");
        if (!Child.Start({"nginx", "-p", Dir, "-c", Dir + "/nginx.conf"}))
            return false;
        return PeerServers_WaitListening(Port, Child) &&
               (!tls || PeerServers_WaitListening(TlsPort, Child));
    }
    std::string Url(const std::string &path, bool https = false,
                    const std::string &host = "127.0.0.1") const {
        return (https ? "https://" : "http://") + host + ":" +
               std::to_string(https ? TlsPort : Port) + path;
    }
    std::string ErrorLog() const { return CoreTest_ReadFile(Dir + "/error.log"); }
    std::vector<NginxLogLine> Log() const {
        std::vector<NginxLogLine> lines;
        for (const std::string &text : PeerServers_LogLines(Dir + "/access.log")) {
            NginxLogLine line;
            size_t a = text.find(' '), b = text.find(' ', a + 1), c = text.find(' ', b + 1);
            if (c == std::string::npos)
                continue;
            line.Connection = atol(text.c_str());
            line.Requests = atol(text.c_str() + a + 1);
            line.Msec = text.substr(b + 1, c - b - 1);
            // The request line has three words (two when nginx got less).
            size_t end = text.find(" HTTP/", c + 1);
            end = end == std::string::npos ? text.find(' ', text.find(' ', c + 1) + 1)
                                           : text.find(' ', end + 1);
            line.Request = text.substr(c + 1, end == std::string::npos ? end : end - c - 1);
            line.Rest = end == std::string::npos ? "" : text.substr(end + 1);
            lines.push_back(line);
        }
        return lines;
    }
    // The log once it holds at least count lines (or after about a minute):
    // nginx writes a line after the answer went out, so a client may have
    // its answer before the line is there.
    std::vector<NginxLogLine> WaitLog(size_t count) const {
        for (int i = 0; i < 6000 && Log().size() < count; i++) usleep(10000);
        return Log();
    }
    void Stop() { PeerServers_Stop(Child); }
    ~NginxServer() { Stop(); }
};

struct SquidConfig {
    std::vector<int> ConnectPorts;  // CONNECT is allowed to these only
    std::string Extra;              // lines before the access rules (auth_param ...)
    std::string Access;             // access rules before "allow localhost"
};

// squid on a free port, caching nothing; its access log has one line per
// request: "<time> <method> <target> <status> <user> "<Proxy-Authorization>"".
struct SquidServer {
    ChildProcess Child;
    std::string Dir;
    int Port = 0;

    bool Start(const std::string &dir, const SquidConfig &config) {
        Dir = dir;
        Port = PeerServers_FreePort();
        std::string ports;
        for (int p : config.ConnectPorts) ports += " " + std::to_string(p);
        std::string conf =
            "http_port 127.0.0.1:" + std::to_string(Port) + "\n" + "pid_filename " + Dir +
            "/squid.pid\n" + "cache_log " + Dir + "/cache.log\n" + "coredump_dir " + Dir + "\n" +
            "logformat peers %ts.%03tu %rm %ru %>Hs %un \"%{Proxy-Authorization}>h\"\n" +
            "access_log stdio:" + Dir + "/access.log peers\n" +
            "buffered_logs off\ncache deny all\ncache_mem 8 MB\nshutdown_lifetime 0 seconds\n" +
            "visible_hostname peer-squid\nforwarded_for delete\nvia off\n" +
            (geteuid() == 0 ? "cache_effective_user proxy\n" : "") +
            (ports.empty() ? "" : "acl peer_connect_ports port" + ports + "\n") + config.Extra +
            "\n" +
            (ports.empty() ? "http_access deny CONNECT\n"
                           : "http_access deny CONNECT !peer_connect_ports\n") +
            config.Access + "\nhttp_access allow localhost\nhttp_access deny all\n";
        CoreTest_WriteFile(Dir + "/squid.conf", conf);
        CoreTest_WriteFile(Dir + "/access.log", "");
        // As root squid writes as its own user.
        if (geteuid() == 0) {
            chmod(Dir.c_str(), 0777);
            chmod((Dir + "/access.log").c_str(), 0666);
        }
        if (!Child.Start({"squid", "-N", "-f", Dir + "/squid.conf"}))
            return false;
        return PeerServers_WaitListening(Port, Child);
    }
    std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(Port) + "/"; }
    std::string CacheLog() const { return CoreTest_ReadFile(Dir + "/cache.log"); }
    std::vector<std::string> Log(const std::string &part = "") const {
        return PeerServers_LogLines(Dir + "/access.log", part);
    }
    void Stop() { PeerServers_Stop(Child); }
    ~SquidServer() { Stop(); }
};

// apache2 in the foreground (one process, -X) on a free port with a
// ServerRoot and configuration of its own in Dir, serving Root; Extra goes
// into the configuration (e.g. a <Location> with mod_auth_digest, which is
// loaded). As root it serves as www-data, so Dir and Root must be readable.
struct ApacheServer {
    ChildProcess Child;
    std::string Dir;
    int Port = 0;

    bool Start(const std::string &dir, const std::string &root, const std::string &extra) {
        Dir = dir;
        Port = PeerServers_FreePort();
        std::string modules;
        for (const char *m : {"mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user",
                              "auth_basic", "auth_digest"})
            modules += std::string("LoadModule ") + m + "_module /usr/lib/apache2/modules/mod_" +
                       m + ".so\n";
        std::string conf = "ServerRoot " + Dir +
                           "\nServerName localhost\nListen 127.0.0.1:" + std::to_string(Port) +
                           "\n" + modules +
                           (geteuid() == 0 ? "User www-data\nGroup www-data\n" : "") + "PidFile " +
                           Dir + "/apache.pid\nDefaultRuntimeDir " + Dir + "\nMutex file:" + Dir +
                           " default\nErrorLog " + Dir +
                           "/error.log\nLogLevel info\nDocumentRoot " + root + "\n" + extra + "\n";
        CoreTest_WriteFile(Dir + "/apache.conf", conf);
        if (!Child.Start({"apache2", "-X", "-d", Dir, "-f", Dir + "/apache.conf"}))
            return false;
        return PeerServers_WaitListening(Port, Child);
    }
    std::string Url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(Port) + path;
    }
    std::string ErrorLog() const { return CoreTest_ReadFile(Dir + "/error.log"); }
    void Stop() { PeerServers_Stop(Child); }
    ~ApacheServer() { Stop(); }
};

// openssl s_server with a certificate and key and the given switches
// (e.g. {"-tls1_2", "-www"}).
struct OpenSslPeer {
    ChildProcess Child;
    int Port = 0;

    bool Start(const std::string &cert, const std::string &key,
               const std::vector<std::string> &extra) {
        Port = PeerServers_FreePort();
        std::vector<std::string> argv = {"openssl", "s_server",
                                         "-accept", std::to_string(Port),
                                         "-cert",   cert,
                                         "-key",    key,
                                         "-cipher", "AES128-SHA:AES256-SHA:@SECLEVEL=0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!Child.Start(argv))
            return false;
        return PeerServers_WaitListening(Port, Child);
    }
    void Stop() { PeerServers_Stop(Child); }
    ~OpenSslPeer() { Stop(); }
};
