#include "src/app/run.h"

int main() { kestrix::endProcess(kestrix::run()); }
