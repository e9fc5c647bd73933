/* A C program that signs an image through the installed tessel_c.h, the way a
 * C build step on the device would.  The package is checked by the script
 * that runs this, with openssl.
 * Usage: c-consumer PRIVATE_KEY IMAGE OUTPUT */
#include <tessel_c.h>

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: c-consumer PRIVATE_KEY IMAGE OUTPUT\n");
        return 1;
    }
    signUsbDeployC(argv[2], argv[1], SIGN_TYPE_2, argv[3]);
    /* The function reports nothing: the output file is the outcome. */
    FILE* f = fopen(argv[3], "rb");
    if (f == NULL) {
        fprintf(stderr, "c-consumer: signUsbDeployC wrote no package\n");
        return 1;
    }
    fclose(f);
    printf("c-consumer: signed %s\n", argv[3]);
    return 0;
}
