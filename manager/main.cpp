// TALMORTools: the token manager. Shows the connected tokens and their certificates,
// changes the token PIN and label, and follows insertions and removals.
#include "BuildConfig.h"
#include "QMApplication.h"

int main(int argc, char** argv) { return QMApplicationMain(argc, argv, talmor::build::kModulePath); }
