#!/usr/bin/python3
"""Writes a tiny Whisper model in whisper.cpp's ggml format that transcribes
any audio into a chosen text.

The model has the real vocabulary size and special-token layout but a narrow
width and one encoder and one decoder layer. The encoder is all zeros, so its
output does not depend on the audio. Every decoder weight except the MLP is
zero too, which makes the next token depend only on the current one: the MLP
is a next-token table (one hidden unit per input token writes onto the
embedding direction of the token that must follow it). The table spells

  start -> language -> (task) -> start timestamp -> text pieces
        -> end timestamp -> next segment ... -> end of text

so the decoder emits exactly the chosen segments, with their times, under
beam search or greedy decoding and with the language given or detected.
A separate chain after the translate task token gives a translated text.

Usage:
  make_tiny_whisper_model.py OUT --text "Hello world." [--end 2.0]
  make_tiny_whisper_model.py OUT --segment 0 1.5 "Hello" --segment 1.52 3.2 "world."
  options: --language de  --translation "Hallo Welt."  --vocab-size 51864|51865|51866
           --width 64  --ftype f16|f32
Text pieces are the words of a text, each with one leading space, as Whisper
writes them; a segment's text is therefore " Hello world." and the
transcript, trimmed, "Hello world.".
"""

import argparse
import re
import struct
import sys

import numpy as np

GGML_MAGIC = 0x67676D6C
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
N_FFT_BINS = 201
FIRST_PIECE_ID = 1000
SPACE_ID = 220

# Whisper's language order: the language token of code i is start + 1 + i.
LANGUAGES = (
    "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no "
    "th ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw "
    "gl mr pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl "
    "mg as tt haw ln ha ba jw su yue"
).split()

# Logit geometry (see the module comment): the wanted token ends near +76,
# every other token below -32, a gap wide enough that the softmax of any
# unwanted token is exactly zero in float.
MLP_GAIN = 24.0        # hidden pre-activation of the matching unit
MLP_WRITE = 100.0      # size of the successor's direction in the residual
WANTED_LOGIT = 76.0
UNWANTED_LOGIT = -33.0
OTHER_TOKEN_LOGIT = -40.0


def final_norm(width):
    """Scale and shift of the last layer norm: a one-hot residual normalises
    to sqrt(width - 1) on its own dimension and -1/sqrt(width - 1) elsewhere."""
    peak, rest = np.sqrt(width - 1.0), -1.0 / np.sqrt(width - 1.0)
    scale = (WANTED_LOGIT - UNWANTED_LOGIT) / (peak - rest)
    return scale, UNWANTED_LOGIT - scale * rest


class Specials:
    def __init__(self, n_vocab):
        if n_vocab < 51864:
            raise ValueError("the vocabulary needs at least 51864 tokens")
        multilingual = n_vocab >= 51865
        n_languages = n_vocab - 51765 - (1 if multilingual else 0)
        shift = n_languages - 98 if multilingual else 0
        self.multilingual = multilingual
        self.n_languages = n_languages
        self.eot = 50256 + (1 if multilingual else 0)
        self.sot = 50257 + (1 if multilingual else 0)
        self.translate = 50357 + shift
        self.transcribe = 50358 + shift
        self.beg = 50363 + shift

    def language(self, code):
        if code not in LANGUAGES[: self.n_languages]:
            raise ValueError(f"unknown language code {code!r}")
        return self.sot + 1 + LANGUAGES.index(code)

    def timestamp(self, seconds):
        steps = round(seconds / 0.02)
        if abs(steps * 0.02 - seconds) > 1e-6 or not 0 <= steps <= 1500:
            raise ValueError(f"timestamp {seconds} is not a multiple of 0.02 s within 0..30 s")
        return self.beg + steps


# Pieces whisper.cpp suppresses with its non-speech-token filter.
NON_SPEECH = set(
    '" # ( ) * + / : ; < = > @ [ \\ ] ^ _ ` { | } ~ 「 」 『 』 << >> <<< >>> -- --- -( -[ (\' (" (( )) '
    "((( ))) [[ ]] {{ }} ♪♪ ♪♪♪ ♩ ♪ ♫ ♬ ♭ ♮ ♯ - '".split()
)


def pieces_of(text):
    words = re.findall(r"\S+", text)
    if not words:
        raise ValueError("a segment needs some text")
    for w in words:
        if w in NON_SPEECH:
            raise ValueError(f"whisper.cpp suppresses the word {w!r}; attach it to a neighbouring word")
    return [" " + w for w in words]


def build_chain(specials, segments, next_id):
    """Token ids of segments [(start, end, text)], with the piece strings."""
    ids, vocab = [], {}
    last_end = None
    for start, end, text in segments:
        if last_end is None and start > 1.0:
            raise ValueError("the first segment must start within 1 s")
        if last_end is not None and start <= last_end:
            raise ValueError("each segment must start after the previous one ends")
        if end <= start:
            raise ValueError("a segment must end after it starts")
        ids.append(specials.timestamp(start))
        for piece in pieces_of(text):
            vocab[next_id] = piece.encode("utf-8")
            ids.append(next_id)
            next_id += 1
        ids.append(specials.timestamp(end))
        last_end = end
    return ids, vocab, next_id


def build_table(specials, language, chain, translation_chain):
    """Next-token table {token: successor}."""
    table = {}

    def link(sequence):
        for a, b in zip(sequence, sequence[1:]):
            if a in table and table[a] != b:
                raise ValueError("two chains share a token; use different timestamps")
            table[a] = b

    if specials.multilingual:
        lang = specials.language(language)
        table[specials.sot] = lang  # language detection reads the start token's logits
        link([specials.transcribe] + chain + [specials.eot])
        if translation_chain:
            link([specials.translate] + translation_chain + [specials.eot])
        else:
            table[specials.translate] = chain[0]
    else:
        link([specials.sot] + chain + [specials.eot])
    return table


def model_tensors(n_vocab, width, table):
    """Every tensor of the model, named and shaped as whisper.cpp loads them."""
    slots = {}
    for token in sorted(set(table) | set(table.values())):
        slots[token] = len(slots) + 1  # dimension 0 carries a constant
    if len(slots) > width - 1 or len(table) > 4 * width:
        raise ValueError(f"too many tokens ({len(slots)}) for width {width}; use a wider model or a shorter text")

    f32 = np.float32
    hidden = 4 * width
    zeros = lambda *shape: np.zeros(shape, dtype=f32)  # noqa: E731
    t = {}

    t["encoder.positional_embedding"] = zeros(N_AUDIO_CTX, width)
    t["encoder.conv1.weight"] = zeros(width, N_MELS, 3)
    t["encoder.conv1.bias"] = zeros(width, 1)
    t["encoder.conv2.weight"] = zeros(width, width, 3)
    t["encoder.conv2.bias"] = zeros(width, 1)
    block = "encoder.blocks.0."
    for name in ("mlp_ln", "attn_ln"):
        t[block + name + ".weight"] = zeros(width)
        t[block + name + ".bias"] = zeros(width)
    t[block + "mlp.0.weight"] = zeros(hidden, width)
    t[block + "mlp.0.bias"] = zeros(hidden)
    t[block + "mlp.2.weight"] = zeros(width, hidden)
    t[block + "mlp.2.bias"] = zeros(width)
    for name in ("query", "key", "value", "out"):
        t[block + "attn." + name + ".weight"] = zeros(width, width)
        if name != "key":
            t[block + "attn." + name + ".bias"] = zeros(width)
    t["encoder.ln_post.weight"] = zeros(width)
    t["encoder.ln_post.bias"] = zeros(width)

    embedding = zeros(n_vocab, width)
    embedding[:, 0] = -1.0
    for token, slot in slots.items():
        embedding[token, :] = 0.0
        embedding[token, slot] = 1.0

    # Layer norm of a one-hot embedding: the unit that must fire for a token
    # points along it, every other unit sees a negative input.
    def normed(slot):
        v = np.zeros(width, dtype=np.float64)
        v[slot] = 1.0
        v -= v.mean()
        return v / np.sqrt((v * v).mean() + 1e-5)

    w0, b0 = zeros(hidden, width), zeros(hidden)
    w2 = zeros(width, hidden)
    for unit, (token, successor) in enumerate(sorted(table.items())):
        w0[unit] = normed(slots[token]) * (MLP_GAIN / width)
        b0[unit] = -MLP_GAIN / 2
        w2[slots[successor], unit] = MLP_WRITE / (MLP_GAIN / 2)

    t["decoder.positional_embedding"] = zeros(N_TEXT_CTX, width)
    t["decoder.token_embedding.weight"] = embedding
    block = "decoder.blocks.0."
    t[block + "mlp_ln.weight"] = np.ones(width, dtype=f32)
    t[block + "mlp_ln.bias"] = zeros(width)
    t[block + "mlp.0.weight"] = w0
    t[block + "mlp.0.bias"] = b0
    t[block + "mlp.2.weight"] = w2
    t[block + "mlp.2.bias"] = zeros(width)
    for prefix in ("attn", "cross_attn"):
        t[block + prefix + "_ln.weight"] = zeros(width)
        t[block + prefix + "_ln.bias"] = zeros(width)
        for name in ("query", "key", "value", "out"):
            t[block + prefix + "." + name + ".weight"] = zeros(width, width)
            if name != "key":
                t[block + prefix + "." + name + ".bias"] = zeros(width)
    final_scale, final_shift = final_norm(width)
    scale = np.full(width, final_scale, dtype=f32)
    shift = np.full(width, final_shift, dtype=f32)
    scale[0], shift[0] = 0.0, -OTHER_TOKEN_LOGIT
    t["decoder.ln.weight"] = scale
    t["decoder.ln.bias"] = shift
    return t


def stored_type(name, array, ftype):
    """0 = F32, 1 = F16, as whisper.cpp expects each tensor."""
    if ftype == 0:
        return 0
    if name.endswith("positional_embedding") or array.ndim == 1 or name.endswith(".bias"):
        return 0
    return 1


def write_model(path, n_vocab, width, ftype, specials, vocab, tensors):
    out = bytearray()
    out += struct.pack("<I", GGML_MAGIC)
    out += struct.pack("<11i", n_vocab, N_AUDIO_CTX, width, 1, 1, N_TEXT_CTX, width, 1, 1, N_MELS, ftype)
    out += struct.pack("<ii", N_MELS, N_FFT_BINS)
    out += np.zeros(N_MELS * N_FFT_BINS, dtype="<f4").tobytes()

    n_words = specials.eot  # ordinary tokens; whisper.cpp names the special ones itself
    out += struct.pack("<i", n_words)
    for i in range(n_words):
        word = vocab.get(i, bytes([i]) if i < 256 else b"")
        if i == SPACE_ID:
            word = b" "  # suppress_blank looks this token up
        out += struct.pack("<I", len(word)) + word

    for name, array in tensors.items():
        ttype = stored_type(name, array, ftype)
        data = array.astype("<f2" if ttype == 1 else "<f4")
        encoded = name.encode("ascii")
        out += struct.pack("<iii", array.ndim, len(encoded), ttype)
        out += struct.pack(f"<{array.ndim}i", *reversed(array.shape))
        out += encoded
        out += data.tobytes()

    with open(path, "wb") as f:
        f.write(out)


def parse_segments(args):
    if args.text is not None and args.segment:
        raise ValueError("give either --text or --segment")
    if args.text is not None:
        return [(0.0, args.end, args.text)]
    if not args.segment:
        raise ValueError("give --text or at least one --segment")
    return [(float(a), float(b), text) for a, b, text in args.segment]


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("output")
    p.add_argument("--text", help="one segment from 0 s to --end")
    p.add_argument("--end", type=float, default=1.0, help="end time of --text in seconds (default 1.0)")
    p.add_argument("--segment", nargs=3, action="append", metavar=("START", "END", "TEXT"), default=[])
    p.add_argument("--language", default="en", help="language the model detects (default en)")
    p.add_argument("--translation", help="text emitted for the translate task instead of the transcript")
    p.add_argument("--translation-start", type=float, default=0.02)
    p.add_argument("--translation-end", type=float, default=0.98)
    p.add_argument("--vocab-size", type=int, default=51866)
    p.add_argument("--width", type=int, default=64)
    p.add_argument("--ftype", choices=("f16", "f32"), default="f16")
    args = p.parse_args(argv)

    try:
        specials = Specials(args.vocab_size)
        segments = parse_segments(args)
        chain, vocab, next_id = build_chain(specials, segments, FIRST_PIECE_ID)
        translation_chain = []
        if args.translation is not None:
            translation = [(args.translation_start, args.translation_end, args.translation)]
            translation_chain, more, _ = build_chain(specials, translation, next_id)
            vocab.update(more)
        table = build_table(specials, args.language, chain, translation_chain)
        tensors = model_tensors(args.vocab_size, args.width, table)
    except ValueError as e:
        print(f"make_tiny_whisper_model: {e}", file=sys.stderr)
        return 2
    write_model(args.output, args.vocab_size, args.width, 1 if args.ftype == "f16" else 0, specials, vocab, tensors)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
