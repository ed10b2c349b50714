// The word list and the passphrase rules.
#include "link/passphrase.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/crypto.h"

namespace {

// Short common English words, lower case, sorted; no two that sound alike, no spelling that
// differs between British and American English.
const char* const kWords[] = {
    "able", "acid", "acorn", "actor", "adult", "after", "again", "agent", "agree", "ahead", 
    "aim", "alarm", "album", "alert", "alien", "alive", "alley", "allow", "almond", "alone", 
    "alpha", "amber", "amend", "amount", "ample", "angel", "anger", "angle", "angry", "animal", 
    "ankle", "answer", "apple", "april", "apron", "arch", "arena", "argue", "arm", "army", 
    "arrow", "art", "artist", "ash", "aside", "ask", "atlas", "atom", "attic", "audio", 
    "august", "autumn", "avoid", "awake", "award", "away", "axis", "baby", "back", "bacon", 
    "badge", "bag", "bake", "baker", "ball", "bamboo", "banana", "bank", "barn", "barrel", 
    "base", "basin", "basket", "bath", "beach", "beak", "beam", "beard", "beast", "bed", 
    "beef", "beetle", "begin", "bell", "belt", "bench", "bike", "bird", "birth", "bison", 
    "bitter", "black", "blade", "blank", "blast", "blend", "bless", "blind", "block", "blond", 
    "blood", "bloom", "blue", "blur", "boat", "body", "boil", "bold", "bolt", "bone", 
    "bonus", "book", "boot", "border", "boss", "bottle", "bottom", "bounce", "bowl", "box", 
    "brain", "brand", "brass", "brave", "brick", "bride", "bridge", "brief", "bright", "bring", 
    "brisk", "broad", "broom", "brown", "brush", "bubble", "bucket", "buddy", "budget", "buffalo", 
    "build", "bulb", "bull", "bunch", "bundle", "bunny", "burger", "burst", "bus", "bush", 
    "butter", "button", "buyer", "cabin", "cable", "cactus", "cage", "cake", "calf", "calm", 
    "camel", "camera", "camp", "canal", "candle", "candy", "canoe", "canvas", "canyon", "cape", 
    "card", "cargo", "carpet", "carrot", "cart", "case", "castle", "cat", "catch", "cattle", 
    "cave", "cedar", "cement", "cereal", "chain", "chair", "chalk", "champ", "change", "chapel", 
    "charm", "chart", "chase", "check", "cheek", "cheese", "chef", "cherry", "chess", "chest", 
    "chick", "chief", "child", "chin", "chip", "choir", "chop", "chorus", "circle", "city", 
    "civic", "claim", "clam", "clap", "class", "claw", "clay", "clean", "clerk", "click", 
    "cliff", "climb", "clinic", "clip", "clock", "close", "cloth", "cloud", "clown", "club", 
    "clue", "coach", "coal", "coast", "coat", "cobra", "cocoa", "coconut", "code", "coffee", 
    "coin", "cold", "collar", "colt", "comb", "comet", "comic", "coral", "corn", "corner", 
    "cotton", "couch", "cough", "count", "cousin", "cover", "cow", "cowboy", "crab", "craft", 
    "crane", "crash", "crate", "crayon", "cream", "credit", "crew", "cricket", "crisp", "crop", 
    "cross", "crowd", "crown", "crumb", "crust", "cube", "cuff", "cup", "curb", "cure", 
    "curl", "curve", "cushion", "cycle", "daisy", "dance", "danger", "dark", "dash", "date", 
    "dawn", "deal", "debate", "decade", "deck", "deep", "deer", "delta", "denim", "depth", 
    "desert", "design", "desk", "detail", "device", "diary", "diesel", "dinner", "dish", "ditch", 
    "diver", "dizzy", "doctor", "dog", "doll", "dolphin", "domain", "donkey", "door", "dose", 
    "double", "dove", "dragon", "drama", "draw", "dream", "dress", "drift", "drill", "drink", 
    "drive", "drop", "drum", "duck", "dune", "dust", "duty", "eager", "eagle", "early", 
    "earth", "easel", "east", "easy", "echo", "edge", "eel", "egg", "elbow", "elder", 
    "elect", "elite", "elk", "elm", "ember", "empty", "enemy", "energy", "engine", "enjoy", 
    "enter", "entry", "equal", "erase", "error", "escape", "essay", "event", "exact", "exam", 
    "exit", "expert", "extra", "fabric", "face", "fact", "fade", "fairy", "faith", "falcon", 
    "fall", "fame", "family", "fancy", "farm", "fast", "fault", "feast", "feather", "fence", 
    "fern", "ferry", "fever", "field", "fifty", "film", "final", "finger", "finish", "fire", 
    "first", "fish", "five", "flag", "flame", "flash", "flat", "fleet", "flint", "float", 
    "flock", "flood", "floor", "flower", "fluid", "flute", "foam", "focus", "fog", "foil", 
    "folk", "food", "foot", "force", "forest", "fork", "fort", "forum", "fossil", "fox", 
    "frame", "fresh", "friend", "frog", "front", "frost", "fruit", "fuel", "fun", "funny", 
    "fury", "gallon", "game", "garden", "garlic", "gas", "gate", "gear", "gem", "genius", 
    "ghost", "giant", "gift", "ginger", "giraffe", "girl", "given", "glad", "glass", "globe", 
    "glove", "glow", "glue", "goat", "gold", "golf", "good", "goose", "gospel", "gown", 
    "grab", "grace", "grade", "grain", "grand", "grape", "graph", "grass", "gravel", "gravy", 
    "green", "grid", "grin", "group", "grove", "growl", "guard", "guest", "guide", "guitar", 
    "gulf", "gum", "habit", "hair", "half", "hammer", "hand", "happy", "hard", "harp", 
    "hat", "hatch", "hawk", "hazel", "head", "health", "heart", "heat", "hedge", "height", 
    "helmet", "help", "hen", "herb", "hero", "hike", "hill", "hint", "hip", "hippo", 
    "history", "hobby", "hockey", "holder", "holly", "home", "honey", "hood", "hook", "hope", 
    "horn", "host", "hotel", "house", "hover", "human", "humble", "hunt", "hurry", "husky", 
    "hut", "ice", "icon", "idea", "igloo", "image", "inch", "index", "ink", "input", 
    "insect", "invite", "iron", "island", "ivory", "ivy", "jacket", "jaguar", "jam", "jar", 
    "jazz", "jelly", "jewel", "job", "jockey", "join", "joke", "jolly", "journal", "joy", 
    "judge", "juice", "jump", "jungle", "junior", "jury", "just", "kayak", "keen", "kettle", 
    "key", "kick", "kid", "kidney", "kind", "king", "kiosk", "kit", "kitchen", "kite", 
    "kitten", "kiwi", "knee", "knife", "knock", "koala", "label", "lace", "ladder", "lady", 
    "lake", "lamb", "lamp", "lance", "land", "laptop", "large", "laser", "latch", "lava", 
    "lawn", "layer", "lazy", "leader", "leaf", "lean", "learn", "leather", "lemon", "lens", 
    "leopard", "letter", "level", "lever", "liberty", "light", "lily", "limb", "lime", "limit", 
    "linen", "lion", "lip", "liquid", "list", "little", "live", "lizard", "llama", "load", 
    "loaf", "lobby", "lobster", "local", "lock", "lodge", "logic", "long", "loop", "lotus", 
    "loud", "lounge", "love", "loyal", "lucky", "lumber", "lunar", "lunch", "lung", "magic", 
    "magnet", "major", "mammal", "mango", "manor", "maple", "marble", "march", "margin", "market", 
    "mask", "mason", "match", "math", "matter", "meadow", "meal", "media", "melon", "member", 
    "memory", "menu", "mercy", "merit", "metal", "middle", "mild", "milk", "mill", "mind", 
    "mint", "minute", "mirror", "mixer", "model", "modern", "moment", "money", "monkey", "month", 
    "moon", "moose", "moral", "morning", "moss", "mother", "motor", "mouse", "mouth", "movie", 
    "muffin", "mule", "museum", "music", "mustard", "myth", "nail", "napkin", "narrow", "nation", 
    "native", "nature", "navy", "neck", "needle", "nephew", "nerve", "nest", "net", "never", 
    "ninja", "noble", "noise", "noodle", "normal", "north", "note", "novel", "number", "nurse", 
    "nut", "oak", "oasis", "ocean", "october", "offer", "office", "olive", "omega", "onion", 
    "open", "opera", "orange", "orbit", "orchid", "order", "organ", "otter", "outer", "oval", 
    "oven", "owl", "owner", "oxygen", "oyster", "pace", "pack", "paddle", "page", "paint", 
    "palace", "palm", "panda", "panel", "panic", "pantry", "paper", "parade", "parent", "park", 
    "parrot", "party", "pasta", "patch", "path", "patrol", "peach", "peanut", "pebble", "pelican", 
    "pen", "pencil", "penguin", "pepper", "permit", "person", "pet", "phone", "photo", "piano", 
    "pickle", "picnic", "picture", "pie", "pig", "pigeon", "pillow", "pilot", "pine", "pink", 
    "pioneer", "pipe", "pirate", "pitch", "pizza", "place", "planet", "plant", "plate", "play", 
    "plaza", "plot", "pocket", "poem", "poet", "point", "polar", "pond", "pony", "pool", 
    "poppy", "porch", "port", "potato", "pottery", "powder", "power", "prairie", "prince", "print", 
    "prism", "prize", "proof", "proud", "pudding", "pulse", "pump", "pumpkin", "punch", "pupil", 
    "puppy", "purple", "puzzle", "pyramid", "queen", "quest", "quick", "quiet", "quilt", "quote", 
    "rabbit", "race", "radar", "radio", "raft", "rail", "rainbow", "raisin", "rally", "ranch", 
    "range", "rapid", "raven", "razor", "ready", "reason", "record", "reef", "relax", "remote", 
    "rescue", "resort", "reward", "rhythm", "ribbon", "rice", "rich", "ride", "ridge", "ripple", 
    "river", "robin", "robot", "rock", "rocket", "rodeo", "roof", "rookie", "room", "rope", 
    "rotor", "round", "royal", "rubber", "ruby", "rug", "rule", "ruler", "runway", "rural", 
    "rust", "saddle", "safe", "salad", "salmon", "salon", "salt", "sample", "sand", "satin", 
    "sauce", "sausage", "scale", "scarf", "school", "science", "scoop", "scout", "screen", "script", 
    "scrub", "season", "seat", "second", "secret", "senior", "series", "shade", "shadow", "shape", 
    "shark", "sheep", "shelf", "shell", "shield", "shift", "shine", "ship", "shirt", "shoe", 
    "short", "shovel", "shrimp", "side", "signal", "silk", "silver", "simple", "singer", "siren", 
    "sister", "skate", "ski", "skill", "skirt", "sky", "slate", "sled", "sleep", "slice", 
    "slide", "slope", "smile", "smoke", "snack", "snail", "snake", "snow", "soap", "soccer", 
    "sock", "sofa", "soft", "soil", "solar", "soldier", "solid", "song", "sort", "soup", 
    "south", "space", "spark", "speed", "spice", "spider", "spike", "spiral", "spirit", "split", 
    "sponge", "spoon", "sport", "spring", "spy", "square", "squid", "stable", "stadium", "staff", 
    "stage", "stamp", "star", "start", "station", "statue", "steam", "stem", "step", "stick", 
    "stone", "stool", "storm", "story", "stove", "straw", "stream", "street", "string", "stripe", 
    "studio", "sugar", "suit", "summer", "summit", "sunset", "super", "supply", "surf", "swamp", 
    "swan", "sweater", "swift", "swing", "sword", "syrup", "table", "tablet", "talent", "tank", 
    "tape", "target", "taxi", "teacher", "team", "temple", "tennis", "tent", "term", "test", 
    "text", "theory", "thread", "thumb", "thunder", "ticket", "tiger", "timber", "time", "tiny", 
    "title", "toast", "today", "token", "tomato", "tongue", "tool", "tooth", "topic", "torch", 
    "tornado", "total", "tower", "town", "toy", "track", "tractor", "trade", "traffic", "trail", 
    "train", "travel", "tray", "treaty", "tree", "trend", "trial", "tribe", "trick", "trophy", 
    "truck", "trumpet", "trunk", "trust", "truth", "tube", "tulip", "tuna", "tunnel", "turkey", 
    "turtle", "tutor", "twelve", "twin", "type", "uncle", "union", "unit", "update", "upper", 
    "urban", "usual", "vacuum", "valley", "value", "van", "vase", "velvet", "vendor", "venue", 
    "verse", "vessel", "video", "view", "villa", "violin", "virus", "visit", "visual", "vital", 
    "vivid", "voice", "volcano", "vote", "voyage", "wagon", "walk", "wall", "walnut", "wand", 
    "warm", "wash", "wasp", "watch", "water", "wax", "web", "wedding", "weekend", "west", 
    "wheat", "wheel", "whisper", "white", "wide", "width", "wife", "wild", "willow", "wind", 
    "window", "wing", "winner", "winter", "wire", "wisdom", "wise", "wizard", "wolf", "woman", 
    "wonder", "wool", "word", "work", "world", "worm", "worry", "wrist", "writer", "yacht", 
    "yard", "year", "yellow", "yoga", "young", "youth", "zebra", "zero", "zone", "zoo", 
    
};
// The count is both the modulus of the draw and the bound of the search. If it were larger than
// the list, an index could run past the end; if smaller, the last words would never be drawn.
// Change the list and the constant together.
static_assert(sizeof kWords / sizeof kWords[0] == kPassphraseWordCount, "the word list has kPassphraseWordCount words");

// A fixed ASCII set, so the result does not depend on the locale, and a char with a negative value
// is simply not a space. Wider spaces such as U+3000 are not in the set: their bytes stay in the
// passphrase as typed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Draws indexes in [0, kPassphraseWordCount) from the strong generator without bias: 16-bit
// values at or above the largest multiple of the count are drawn again. The bytes are fetched
// in one batch (a call to the generator is slow where it polls the system for entropy).
class IndexSource {
 public:
  // Two bytes for each index wanted and 32 more, which is 16 spare draws for values that are
  // refused. For 6 words that is 44 bytes, or 22 draws, so a second fetch is seldom needed.
  explicit IndexSource(std::size_t wanted) : m_buf(2 * wanted + 32) {}
  // The bytes determine the words drawn, so they are wiped before the memory is given back. The
  // buffer gets its size once, in the constructor, and does not grow, so no earlier block is left
  // behind with old bytes in it.
  ~IndexSource() { SecureWipe(m_buf.data(), m_buf.size()); }
  // Gives one index, or false when the generator fails or no draw was accepted; *index is then
  // left as it was. Each call goes on from where the last one stopped, so no pair of bytes is used
  // twice.
  bool Next(std::size_t* index) {
    // If the count were 1000, the limit would be 65 * 1000 = 65000. Without it, the values 65000
    // to 65535 would wrap to the indexes 0 to 535 and make those words slightly likelier than the
    // rest.
    constexpr std::uint32_t kLimit = (65536 / kPassphraseWordCount) * kPassphraseWordCount;
    // The limit is above half of 65536 for any count up to that size, so a draw is refused less
    // than half the time. Running out of 64 tries is thus next to impossible with a working
    // generator, and the bound keeps a broken one from looping forever.
    for (int tries = 0; tries < 64; ++tries) {
      // Refills when fewer than two bytes are left. The m_filled test covers the first call: the
      // vector starts as zeros, and without a fetch these would be taken as draws of index 0.
      if (m_at + 2 > m_buf.size() || !m_filled) {
        // A failed fetch ends the draw at once. m_filled and m_at change only after a success, so
        // bytes from a failed fetch are not used: a later call tries to fetch again.
        if (!RandomBytes(m_buf.data(), m_buf.size())) return false;
        m_at = 0;
        m_filled = true;
      }
      const std::uint32_t v = static_cast<std::uint32_t>(m_buf[m_at]) << 8 | m_buf[m_at + 1];
      // The position moves on before the value is judged, so a refused value is skipped and the
      // next try reads new bytes.
      m_at += 2;
      if (v < kLimit) {
        *index = v % kPassphraseWordCount;
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<std::uint8_t> m_buf;
  std::size_t m_at = 0;
  bool m_filled = false;
};

// A binary search, which needs kWords sorted in the byte order of strcmp: a word added out of
// order could be missed, or hide others. The match is exact, so w has to be in lower case already,
// as NormalizePassphrase leaves it.
bool IsListWord(const std::string& w) {
  std::size_t lo = 0, hi = kPassphraseWordCount;
  // The word, if it is in the list, lies in [lo, hi). Each step leaves mid out of the range that
  // remains, so the range shrinks every time and the loop ends, also for a word before the first
  // or after the last entry.
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    const int c = std::strcmp(kWords[mid], w.c_str());
    if (c == 0) return true;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return false;
}

}  // namespace

// An index past the end gives an empty string rather than null, so the result can be used as text
// without a check.
const char* PassphraseWord(std::size_t index) { return index < kPassphraseWordCount ? kWords[index] : ""; }

// Each word adds log2 of the list's size, because NewPassphrase draws every word evenly and on its
// own, with repeats allowed. A list of 1024 words would give 10 bits a word and 60 bits for six.
// The figure does not hold for words that a person picked.
double PassphraseEntropyBits(std::size_t words) {
  return static_cast<double>(words) * std::log2(static_cast<double>(kPassphraseWordCount));
}

// Joins the drawn words with single spaces. The list is in lower case, so the result is already in
// the form NormalizePassphrase makes and passes through it unchanged.
std::string NewPassphrase(std::size_t words) {
  std::string out;
  IndexSource source(words);
  for (std::size_t i = 0; i < words; ++i) {
    std::size_t index = 0;
    // The words drawn so far are dropped, so a caller never gets a phrase shorter, and weaker,
    // than it asked for. An empty string means failure, or that zero words were wanted.
    if (!source.Next(&index)) return std::string();
    if (i) out += ' ';
    out += kWords[index];
  }
  return out;
}

// Brings different ways of typing one passphrase to the same string: letters in lower case, one
// space between words, none at the ends. "  Able \t ACID " becomes "able acid". Input that is
// empty or all spaces gives an empty string.
std::string NormalizePassphrase(const std::string& typed) {
  std::string out;
  bool pendingSpace = false;
  for (char c : typed) {
    if (IsSpace(c)) {
      // A space is only noted here and written when the next other character comes. So a run of
      // them becomes one, those at the end are never written, and those at the start are dropped
      // because out is still empty.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    // Only A to Z are changed. All other bytes, such as those of UTF-8 text, are kept exactly,
    // whatever the locale.
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// True when every word typed is in the list, whatever its case and spacing. It says nothing about
// how many words there are or whether they repeat: a single list word passes.
bool PassphraseUsesWordList(const std::string& typed) {
  const std::string normal = NormalizePassphrase(typed);
  if (normal.empty()) return false;
  std::size_t start = 0;
  // The normalized text has no double or trailing space, so each piece between spaces is a real
  // word. For "able acid", 9 characters long, the pieces are [0, 4) and [5, 9); start then becomes
  // 10, past the size, and the loop ends.
  while (start <= normal.size()) {
    std::size_t end = normal.find(' ', start);
    // The last word has no space after it, so it runs to the end of the text.
    if (end == std::string::npos) end = normal.size();
    if (!IsListWord(normal.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}
