#include "shell/DovraVoiceMacApp.hpp"

int main(int argc, char** argv) { return dovra::DovraVoiceMacApp::main(argc, argv); }
