// make_test_voice [--from slt|awb|FILE] OUT [NAME VALUE]...: writes a voice to the voice file
// OUT, after setting the given string features: flite's built-in cmu_us_slt (the default) or
// cmu_us_awb voice, or the voice file FILE as flite loads it with the four languages that
// voicecard registers. The last is flite's own dump of an edited voice file.
#include <cstdio>
#include <cstring>

#include <flite.h>

#include "flite_languages.h"

extern "C" {
cst_voice *register_cmu_us_slt(const char *voxdir);
cst_voice *register_cmu_us_awb(const char *voxdir);
}

namespace {

cst_voice *voice_from(const char *from)
{
    if (strcmp(from, "slt") == 0)
        return register_cmu_us_slt(nullptr);
    if (strcmp(from, "awb") == 0)
        return register_cmu_us_awb(nullptr);
    flite_add_lang("eng", usenglish_init, cmu_lex_init);
    flite_add_lang("usenglish", usenglish_init, cmu_lex_init);
    flite_add_lang("cmu_indic_lang", cmu_indic_lang_init, cmu_indic_lex_init);
    flite_add_lang("cmu_grapheme_lang", cmu_grapheme_lang_init, cmu_grapheme_lex_init);
    return flite_voice_load(from);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *from = "slt";
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--from") == 0) {
        from = argv[2];
        first = 3;
    }
    if (argc <= first || (argc - first) % 2 != 1) {
        fprintf(stderr, "usage: make_test_voice [--from slt|awb|FILE] OUT [NAME VALUE]...\n");
        return 2;
    }
    flite_init();
    // A file's features are set after it loads, as voicecard sets them: a language that is not
    // registered can be named.
    cst_voice *voice = voice_from(from);
    if (!voice) {
        fprintf(stderr, "make_test_voice: no voice %s\n", from);
        return 1;
    }
    for (int i = first + 1; i + 1 < argc; i += 2)
        feat_set_string(voice->features, argv[i], argv[i + 1]);
    if (!flite_voice_dump(voice, argv[first])) {
        fprintf(stderr, "make_test_voice: can't write %s\n", argv[first]);
        return 1;
    }
    return 0;
}
