// quolt-pac-runner <script URL> <URL> <seconds>: prints the first proxy that
// the proxy script at the script URL chooses for the URL, as libproxy's PAC
// runner evaluates it ("direct://" or "http://host:port"). The script is
// named through libproxy's environment configuration, which is why this
// runs in a process of its own: the panel's environment stays untouched.
#include <proxy.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: quolt-pac-runner <script URL> <URL> <seconds>\n");
        return 2;
    }
    alarm(static_cast<unsigned>(std::atoi(argv[3])));
    const std::string pac = std::string("pac+") + argv[1];
    setenv("PX_CONFIG_ORDER", "config_envvar", 1);
    for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy"}) {
        setenv(name, pac.c_str(), 1);
    }
    unsetenv("no_proxy");
    // The factory is never freed: freeing it unloads the script engine's
    // library while that engine's own threads still run, which crashes the
    // runner now and then after it has found its answer. _exit ends those
    // threads with the process instead.
    pxProxyFactory* factory = px_proxy_factory_new();
    if (factory == nullptr) {
        std::_Exit(1);
    }
    char** proxies = px_proxy_factory_get_proxies(factory, argv[2]);
    if (proxies == nullptr || proxies[0] == nullptr) {
        std::_Exit(1);
    }
    std::printf("%s\n", proxies[0]);
    std::fflush(stdout);
    std::_Exit(0);
}
