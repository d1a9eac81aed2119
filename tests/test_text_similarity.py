"""Word proximity (check_string_proximity*) and sentence similarity (jaccard_similarity,
min_word_edit_distance, vectorize_sentences*), Unicode included."""
import math
from collections import deque

import numpy as np
import pytest

import quelvan

NAN = float("nan")


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


# ---------------------------------------------------------------- word proximity

def bfs_reference(w1: str, w2: str) -> float:
    """Breadth-first search over the two rewriting operations on UTF-8 bytes, at most six steps."""
    a, b = w1.encode(), w2.encode()
    if len(a) != len(b) or sorted(w1) != sorted(w2):
        return NAN
    if a == b:
        return 0.0
    seen, queue = {a}, deque([(a, 0)])
    while queue:
        s, d = queue.popleft()
        if s == b:
            return float(d)
        if d >= 6:
            continue
        nxt = []
        for i, j in [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]:
            if j < len(s) and s[i] != s[j]:
                t = bytearray(s)
                t[i], t[j] = t[j], t[i]
                nxt.append(bytes(t))
        digits = sorted({c for c in s if 48 <= c <= 57})
        for x in digits:
            for y in digits:
                if x < y:
                    nxt.append(bytes(y if c == x else x if c == y else c for c in s))
        for t in nxt:
            if t not in seen:
                seen.add(t)
                queue.append((t, d + 1))
    return NAN


@pytest.mark.parametrize("w1, w2, expected", [
    ("abcd", "abcd", 0.0), ("abcd", "bacd", 1.0), ("abcd", "dcba", 2.0), ("abcd", "bcda", 3.0),
    ("1122", "2211", 1.0), ("0123", "3210", 2.0), ("abcde", "abced", NAN), ("1234", "5678", NAN),
    ("a", "aa", NAN), ("xxxx0123456", "xxxx1234560", 6.0), ("xxxx01234567", "xxxx12345670", NAN),
    ("abc", "abc", 0.0), ("éabc", "aébc", 2.0), ("", "", 0.0), ("中文ab", "中文ba", NAN),
    ("ab中", "ba中", 1.0),
    # Short words: swaps use the positions the word has.
    ("abc", "bca", 2.0), ("ab", "ba", 1.0), ("a1", "1a", 1.0), ("12", "21", 1.0),
])
def test_string_proximity(w1, w2, expected):
    assert same(quelvan.check_string_proximity(w1, w2), expected)
    assert same(quelvan.check_string_proximity(w2, w1), expected)  # operations undo themselves
    assert same(quelvan.check_string_proximity_with_tolerance(w1, w2), expected)
    assert same(bfs_reference(w1, w2), expected)


def test_string_proximity_agrees_with_a_plain_search_on_random_words():
    rng = np.random.default_rng(2)
    alphabet = list("ab01234é")
    for _ in range(150):
        w = "".join(rng.choice(alphabet, rng.integers(1, 11)))
        p = "".join(rng.permutation(list(w)))
        assert same(quelvan.check_string_proximity(w, p), bfs_reference(w, p)), (w, p)


def test_proximity_matrix():
    got = quelvan.check_string_proximity_matrix(["abcd", "bacd", "wxyz"])
    np.testing.assert_array_equal(got, [[0, 1, NAN], [1, 0, NAN], [NAN, NAN, 0]])
    assert got.dtype == np.float64 and got.flags.c_contiguous
    assert quelvan.check_string_proximity_matrix([]).shape == (0, 0)
    np.testing.assert_array_equal(quelvan.check_string_proximity_matrix(["abc", "abc"]), np.zeros((2, 2)))
    np.testing.assert_array_equal(quelvan.check_string_proximity_matrix(["abc", "cab"]), [[0, 2], [2, 0]])


@pytest.mark.parametrize("w1, w2, tol, expected", [
    ("abc", "abd", 1, 0.0), ("abcd", "abef", 2, 0.0), ("abcd", "wxyz", 3, NAN), ("abcd", "wxyz", 4, 0.0),
    ("abcd", "badc", 1, 2.0), ("abcd", "badc", 4, 0.0), ("abcdef", "badcfe", 2, 3.0),
    ("abc", "abd", 0, NAN), ("abcd", "badc", 0, 2.0), ("ab", "abc", 5, NAN),
    # A longer word1 (more code points, same bytes): positions word2 lacks count as different.
    ("abcd", "éab", 1, NAN), ("abcd", "éab", 2, NAN), ("abcd", "éab", 4, 0.0),
    ("éab", "abcd", 3, 0.0), ("éab", "abcd", 2, NAN),
])
def test_tolerant_proximity(w1, w2, tol, expected):
    assert same(quelvan.check_string_proximity_with_tolerance(w1, w2, tol), expected)


def test_tolerant_matrix_reuses_pair_values():
    got = quelvan.check_string_proximity_matrix_with_tolerance(["abcd", "badc", "abcd"], 1)
    np.testing.assert_array_equal(got, [[0, 2, 0], [2, 0, 2], [0, 2, 0]])
    words = ["abcd", "dcba", "x1y2", "y2x1", "abcd"]
    got = quelvan.check_string_proximity_matrix_with_tolerance(words)
    plain = quelvan.check_string_proximity_matrix(words)
    np.testing.assert_array_equal(got, plain)  # tolerance 0 is the plain search


@pytest.mark.parametrize("call, exc", [
    (lambda: quelvan.check_string_proximity("a", None), TypeError),
    (lambda: quelvan.check_string_proximity_with_tolerance("a", "b", None), TypeError),
    (lambda: quelvan.check_string_proximity_with_tolerance("a", "b", -1), OverflowError),
    (lambda: quelvan.check_string_proximity_matrix("abcd"), TypeError),
    (lambda: quelvan.check_string_proximity_matrix(["a", 1]), TypeError),
    (lambda: quelvan.check_string_proximity("\ud800", "a"), UnicodeEncodeError),
])
def test_proximity_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


# ---------------------------------------------------------------- sentence similarity

@pytest.mark.parametrize("a, b, expected", [
    ("The quick brown fox", "The lazy brown dog", 2 / 6),
    ("THE QUICK BROWN FOX!", "The quick brown fox", 1.0),
    ("a a a", "a", 1.0), ("", "", 0.0), ("?!,", "...", 0.0), ("", "word", 0.0),
    ("well-known", "well known", 0.0), ("don't stop", "dont STOP", 1.0),
    ("ΟΔΟΣ Ελληνικά", "οδο\u03c2 ελληνικά", 1.0),     # a word-final capital sigma becomes ς
    ("ΟΔΟΣ", "οδο\u03c3", 0.0),
    ("股票 市场 上涨", "股票　市场 下跌", 0.5),            # ideographic space separates words
    ("Café au lait", "CAFÉ au lait", 1.0), ("x²  ⅷ", "x² ⅷ", 1.0),
    ("\tspaced\u00a0out\n", "spaced out", 1.0),
])
def test_jaccard_similarity(a, b, expected):
    assert quelvan.jaccard_similarity(a, b) == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("a, b, expected", [
    ("We expect demand to increase", "We expect worldwide demand to increase", 1),
    ("We expect demand to increase", "We expect weakness in sales", 6),
    ("a b", "b a", 0), ("a a b", "a b", 0), ("", "", 0), ("Hello, World", "hello world", 0),
    ("资金 流入", "资金 流出", 2),
])
def test_min_word_edit_distance(a, b, expected):
    got = quelvan.min_word_edit_distance(a, b)
    assert type(got) is int and got == expected


def test_vectorize_sentences_counts_over_the_shared_vocabulary():
    v1, v2 = quelvan.vectorize_sentences("The quick brown fox.", "the fox")
    assert len(v1) == len(v2) == 4 and v1 == [1, 1, 1, 1] and sorted(v2) == [0, 0, 1, 1]
    # "the" and "fox" are the positions where the second sentence counts 1; the same positions
    # mean the same words in both vectors.
    v1, v2 = quelvan.vectorize_sentences("Hello, world", "hello world")
    assert sorted(zip(v1, v2)) == [(0, 1), (1, 0), (1, 1)]
    assert quelvan.vectorize_sentences("a.b", "ab") == ([1], [1])
    assert quelvan.vectorize_sentences("", "") == ([], [])
    v1, v2 = quelvan.vectorize_sentences("Ünïcode ÜNÏCODE 中文", "中文 中文")
    assert sorted(zip(v1, v2)) == [(1, 2), (2, 0)]


def test_vectorize_sentences_list():
    assert quelvan.vectorize_sentences_list([]) == []
    assert quelvan.vectorize_sentences_list(["a a", "b"]) in ([[2, 0], [0, 1]], [[0, 2], [1, 0]])
    sentences = ["x y z", "", "Z z. y", "w"]
    vecs = quelvan.vectorize_sentences_list(sentences)
    assert len(vecs) == 4 and all(len(v) == 4 for v in vecs)
    assert vecs[1] == [0, 0, 0, 0]
    # Column sums are the corpus counts of the four words x, y, z, w in some shared order.
    assert sorted(np.array(vecs).sum(axis=0).tolist()) == [1, 1, 2, 3]
    assert all(type(c) is int for v in vecs for c in v)


@pytest.mark.parametrize("call", [
    lambda: quelvan.jaccard_similarity("a", 1),
    lambda: quelvan.min_word_edit_distance(None, "a"),
    lambda: quelvan.vectorize_sentences("a", b"b"),
    lambda: quelvan.vectorize_sentences_list("abc"),
    lambda: quelvan.vectorize_sentences_list([1, 2]),
])
def test_sentence_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_dense_vectors_beyond_memory_raise_memory_error():
    # 4,000 sentences over a vocabulary of 2,000,000 words: 8e9 counts, more than any test machine.
    sentences = [" ".join(f"w{i}_{j}" for j in range(500)) for i in range(4000)]
    with pytest.raises(MemoryError, match="^词频向量过大: 4000 个句子"):
        quelvan.vectorize_sentences_list(sentences)
