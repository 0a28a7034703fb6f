#include "app/program.h"

int main() { return kestravo::run_on_terminal(); }
