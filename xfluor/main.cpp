// xfluor: started by its peer with link options on the command line (or
// none, over the standard input and output it was launched with).
#include "serve.h"

int main(int argc, char **argv)
{
    return QXMain(argc, argv);
}
