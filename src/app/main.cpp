// Process entry: runs the program; a normal return ends with exit code 0.
#include "app/app_run.hpp"

int main(int argc, char** argv) { return zeva::app::app_run(argc, argv); }
