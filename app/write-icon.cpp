// Writes the program's idle symbol as an SVG icon: a build step, so the installed icon and the
// tray's drawing come from one description (shell/IconDrawing).
#include "shell/IconDrawing.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: dovra-write-icon OUTPUT.svg\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << dovra::icon::svg("waveform", 128);
    out.close();
    if (!out) {
        std::cerr << "dovra-write-icon: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
