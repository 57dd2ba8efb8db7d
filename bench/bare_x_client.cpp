// The reference for the click-to-wire figure: a bare X client (Xlib, no toolkit) with one window and one TCP
// connection to 127.0.0.1:PORT, which writes one byte to the socket at every release of the first mouse button in
// its window. Usage: bench_reference_bare_x_client PORT X Y WIDTH HEIGHT. Prints "ready" once its window is mapped;
// ends when the connection or the display goes.
#include <X11/Xlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s PORT X Y WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    const unsigned width = static_cast<unsigned>(std::atoi(argv[4]));
    const unsigned height = static_cast<unsigned>(std::atoi(argv[5]));

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    // Without a window manager the window is where it asks to be.
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, width, height, 0,
                                              BlackPixel(display, screen), WhitePixel(display, screen));
    XSelectInput(display, window, ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapWindow(display, window);
    XFlush(display);

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) {
            std::puts("ready");
            std::fflush(stdout);
        } else if (event.type == ButtonRelease && event.xbutton.button == Button1) {
            const char byte = 'c';
            if (::write(fd, &byte, 1) != 1)
                break;
        }
    }
    XCloseDisplay(display);
    ::close(fd);
    return 0;
}
