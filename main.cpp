#include "src/app/run.h"

int main() { return kestrix::run(); }
