// phone: act as the analog phones of the simulated voice chip.
//
//   phone 1 offhook            phone 1 dial 1002#        phone 1 show
//   phone 1 onhook             phone 1 dial 12 pulse     phone show
//   phone 1 flash [MS]         phone 1 fax cng           phone 1 fault overcurrent
// and the chip's own commands: phone chip stats, phone fail ring_start phone 6,
// phone coder 3 show, phone help.
//
// Sends one control line to qv_chipsim (<root>/var/run/qv_chipsim.ctl under
// QV_ROOT), prints what comes back and exits 0; an error line goes to
// standard error and the exit status is 1 (2 for usage, 3 when the chip
// cannot be reached). A note of the chip (an action on a line the gateway
// has not enabled) goes to standard error too, as "phone: note: ...".
#include "qv_voicechip.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fprintf(argc < 2 ? stderr : stdout,
                "usage: phone N offhook|onhook|flash [MS]\n"
                "       phone N dial DIGITS [pulse]\n"
                "       phone N fax cng|ced|dis|modem|silence\n"
                "       phone N fault NAME\n"
                "       phone N show | phone show\n"
                "       phone chip|coder|fail|help ...   (the chip's own commands)\n"
                "Phones are numbered 1-16 (phone 1 is port 0).\n");
        return argc < 2 ? 2 : 0;
    }
    std::string first = argv[1];
    std::string line = first == "chip" || first == "coder" || first == "fail" || first == "help" ? "" : "phone";
    for (int i = 1; i < argc; ++i) {
        if (!line.empty())
            line += ' ';
        line += argv[i];
    }
    line += '\n';

    const char* path = qv_vc_control_path();
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (strlen(path) >= sizeof addr.sun_path || s < 0) {
        fprintf(stderr, "phone: cannot use the control socket path %s\n", path);
        return 3;
    }
    strcpy(addr.sun_path, path);
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "phone: cannot reach the simulated chip at %s: %s (is qv_chipsim running?)\n", path,
                strerror(errno));
        close(s);
        return 3;
    }
    size_t off = 0;
    while (off < line.size()) {
        ssize_t w = send(s, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            fprintf(stderr, "phone: lost the simulated chip: %s\n", strerror(errno));
            close(s);
            return 3;
        }
        off += static_cast<size_t>(w);
    }

    // The reply ends with a line "ok" or "error: ...".
    std::string buf, cur;
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(s, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                cur += chunk[i];
                continue;
            }
            if (cur == "ok") {
                close(s);
                fputs(buf.c_str(), stdout);
                return 0;
            }
            if (cur.compare(0, 7, "error: ") == 0) {
                close(s);
                fputs(buf.c_str(), stdout);
                fprintf(stderr, "phone: %s\n", cur.c_str() + 7);
                return 1;
            }
            if (cur.compare(0, 6, "note: ") == 0)
                fprintf(stderr, "phone: %s\n", cur.c_str());
            else
                buf += cur + "\n";
            cur.clear();
        }
    }
    close(s);
    fputs(buf.c_str(), stdout);
    fprintf(stderr, "phone: the simulated chip closed the connection without an answer\n");
    return 3;
}
