#include "app/launcher.h"

int main(int argc, char** argv) { return arvendo::app::launcher_main(argc, argv); }
