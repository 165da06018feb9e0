// The language and lexicon set-ups of flite's language libraries, which install no headers.
#pragma once

#include <flite.h>

extern "C" {
void usenglish_init(cst_voice *v);
cst_lexicon *cmu_lex_init(void);
void cmu_indic_lang_init(cst_voice *v);
cst_lexicon *cmu_indic_lex_init(void);
void cmu_grapheme_lang_init(cst_voice *v);
cst_lexicon *cmu_grapheme_lex_init(void);
}
