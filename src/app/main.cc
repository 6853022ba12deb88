/*
 * Hands the arguments to the tool; its status becomes the process's.
 */
#include "app/ostrel_ebs_restore_tool.h"

int main(int argc, char** argv) { return app::tool_main(argc, argv); }
