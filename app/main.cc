#include "app/lifecycle.h"

int main(int argc, char** argv) { return quillpost::RunProgram(argc, argv); }
