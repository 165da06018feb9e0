// make_test_voice OUT [NAME VALUE]...: writes flite's built-in cmu_us_slt voice
// to the voice file OUT, after setting the given string features.
#include <cstdio>

#include <flite.h>

extern "C" cst_voice *register_cmu_us_slt(const char *voxdir);

int main(int argc, char **argv)
{
    if (argc < 2 || argc % 2 != 0) {
        fprintf(stderr, "usage: make_test_voice OUT [NAME VALUE]...\n");
        return 2;
    }
    flite_init();
    cst_voice *voice = register_cmu_us_slt(nullptr);
    if (!voice) {
        fprintf(stderr, "make_test_voice: no cmu_us_slt voice\n");
        return 1;
    }
    for (int i = 2; i + 1 < argc; i += 2)
        feat_set_string(voice->features, argv[i], argv[i + 1]);
    if (!flite_voice_dump(voice, argv[1])) {
        fprintf(stderr, "make_test_voice: can't write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
