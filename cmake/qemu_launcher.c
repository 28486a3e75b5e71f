/* Runs one cross-built program under qemu's user-mode emulation, for tests
 * that start the program themselves: without binfmt_misc the kernel cannot
 * run a foreign executable, so they start this host program in its place.
 *
 * Built for the host, and static: a dynamically linked launcher would be
 * handed the tests' LD_PRELOAD (a shim built for the target), which the
 * host's loader cannot load and complains about on standard error. qemu
 * passes the environment on, so the target's own loader preloads it.
 *
 * The program sees the argv[0] it was started with (qemu -0), as the tests
 * compare output that names it. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    char* args[argc + 5];
    int n = 0;
    args[n++] = (char*)TIRNWADE_QEMU;
    args[n++] = (char*)"-0";
    args[n++] = argv[0];
    args[n++] = (char*)TIRNWADE_TARGET;
    for (int i = 1; i < argc; ++i) args[n++] = argv[i];
    args[n] = NULL;
    execv(TIRNWADE_QEMU, args);
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], TIRNWADE_QEMU, strerror(errno));
    return 127;
}
