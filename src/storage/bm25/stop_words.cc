/*
 * Holds the built-in stop-word lists as constexpr arrays with static storage, so the span returned
 * by builtin_stop_words stays valid for the life of the program. Five languages have a list; every
 * other name, including stemmer languages such as "italian" or "dutch", gets an empty span and so
 * no built-in stop words. Entries are kept as written and are split and lower-cased by the
 * analyzer the same way as text, so whether an entry with an apostrophe or a single letter matches
 * anything depends on split_on_punctuation.
 */
#include "storage/bm25/stop_words.h"

namespace mivo {

namespace {

// Stored as written; the analyzer splits and lower-cases each entry the way it
// treats text, so with punctuation splitting "aren't" stops "aren" and "t".
constexpr std::string_view kEnglish[] = {
    "a", "about", "above", "after", "again", "against", "all", "am", "an", "and", "any", "are",
    "aren't", "as", "at", "be", "because", "been", "before", "being", "below", "between", "both",
    "but", "by", "can't", "cannot", "could", "couldn't", "did", "didn't", "do", "does", "doesn't",
    "doing", "don't", "down", "during", "each", "few", "for", "from", "further", "had", "hadn't",
    "has", "hasn't", "have", "haven't", "having", "he", "her", "here", "hers", "herself", "him",
    "himself", "his", "how", "i", "if", "in", "into", "is", "isn't", "it", "its", "itself", "let",
    "me", "more", "most", "mustn't", "my", "myself", "no", "nor", "not", "of", "off", "on", "once",
    "only", "or", "other", "ought", "our", "ours", "ourselves", "out", "over", "own", "same",
    "shan't", "she", "should", "shouldn't", "so", "some", "such", "than", "that", "the", "their",
    "theirs", "them", "themselves", "then", "there", "these", "they", "this", "those", "through",
    "to", "too", "under", "until", "up", "very", "was", "wasn't", "we", "were", "weren't", "what",
    "when", "where", "which", "while", "who", "whom", "why", "with", "won't", "would", "wouldn't",
    "you", "your", "yours", "yourself", "yourselves",
};

// "también" and "tambien" are both listed, so the accented and the unaccented spelling are each
// stopped; lower-casing keeps accents, so the two stay distinct terms.
constexpr std::string_view kSpanish[] = {
    "a", "al", "algo", "ante", "antes", "como", "con", "contra", "cual", "cuando", "de", "del",
    "desde", "donde", "dos", "el", "ella", "ellos", "en", "entre", "era", "eres", "es", "esa",
    "ese", "eso", "esta", "estan", "este", "esto", "ha", "hasta", "hay", "la", "las", "le", "les",
    "lo", "los", "mas", "me", "mi", "mucho", "muy", "nada", "ni", "no", "nos", "o", "otra", "otro",
    "para", "pero", "poco", "por", "porque", "que", "quien", "se", "sea", "si", "sin", "sobre",
    "son", "su", "sus", "también", "tambien", "te", "tiene", "todo", "tu", "un", "una", "uno", "y",
    "ya", "yo",
};

// Entries are written without accents ("nao", "voce", "sao"), so only text spelled the same way
// matches them; "não" lower-cases to itself and is not stopped.
constexpr std::string_view kPortuguese[] = {
    "a", "ao", "aos", "as", "com", "como", "da", "das", "de", "dela", "dele", "depois", "do",
    "dos", "e", "ela", "elas", "ele", "eles", "em", "entre", "era", "essa", "esse", "esta", "este",
    "eu", "foi", "for", "isso", "isto", "ja", "lhe", "mais", "mas", "me", "mesmo", "meu", "minha",
    "muito", "na", "nao", "nas", "nem", "no", "nos", "nossa", "nosso", "num", "numa", "o", "os",
    "ou", "para", "pela", "pelo", "por", "qual", "quando", "que", "quem", "se", "sem", "ser",
    "seu", "sua", "so", "sao", "tambem", "te", "tem", "tu", "um", "uma", "voce", "vos",
};

// The single letters stop elided forms: with punctuation splitting "l'homme" becomes the pieces
// "l" and "homme", and "l" is dropped; without it the whole piece "l'homme" is kept.
constexpr std::string_view kFrench[] = {
    "au", "aux", "avec", "ce", "ces", "dans", "de", "des", "du", "elle", "en", "et", "eux", "il",
    "ils", "je", "la", "le", "les", "leur", "lui", "ma", "mais", "me", "meme", "mes", "moi", "mon",
    "ne", "nos", "notre", "nous", "on", "ou", "par", "pas", "pour", "qu", "que", "qui", "sa", "se",
    "ses", "son", "sur", "ta", "te", "tes", "toi", "ton", "tu", "un", "une", "vos", "votre",
    "vous", "c", "d", "j", "l", "m", "n", "s", "t", "y", "est", "ete", "etre", "avoir", "cette",
    "sont",
};

// Umlauts are left out ("fur", "uber"), so "für" in text is not matched by "fur".
constexpr std::string_view kGerman[] = {
    "aber", "alle", "als", "also", "am", "an", "auch", "auf", "aus", "bei", "bin", "bis", "bist",
    "da", "dann", "das", "dass", "dein", "der", "den", "des", "dem", "die", "dies", "diese",
    "doch", "dort", "du", "durch", "ein", "eine", "einem", "einen", "einer", "eines", "er", "es",
    "euer", "eure", "fur", "hab", "habe", "haben", "hat", "hatte", "hier", "ich", "ihr", "im",
    "in", "ist", "ja", "jede", "jetzt", "kann", "kein", "man", "mein", "mit", "muss", "nach",
    "nicht", "noch", "nun", "nur", "ob", "oder", "sein", "sich", "sie", "sind", "so", "uber", "um",
    "und", "uns", "unser", "vom", "von", "vor", "war", "waren", "was", "weg", "weil", "wenn",
    "werden", "wie", "wir", "wird", "wo", "zu", "zum", "zur",
};

}  // namespace

// The comparisons are exact and case-sensitive: "English" gets the empty span, and the analyzer
// then filters no stop words unless a list is configured.
std::span<const std::string_view> builtin_stop_words(std::string_view language) {
  if (language == "english") return kEnglish;
  if (language == "spanish") return kSpanish;
  if (language == "portuguese") return kPortuguese;
  if (language == "french") return kFrench;
  if (language == "german") return kGerman;
  return {};
}

}  // namespace mivo
