/*
 * Exposes four qv::text functions to Python. Each body reads its arguments by position into owned
 * strings or a string list, calls the matching function and converts the result with py::from. The
 * two vectorize bindings first pass their Result through py::check.
 */
#include "binding/binding.hpp"
#include "text/text.hpp"

namespace py = qv::py;
namespace tx = qv::text;

QV_FUNCTION(jaccard_similarity,
            "两个句子词集合的 Jaccard 相似度 (小写化并去掉标点后按空白分词)，两者皆空时为 0。",
            "str1", "str2")
{
    const std::string a = args.get<std::string>(0);
    const std::string b = args.get<std::string>(1);
    return py::from(tx::jaccard_similarity(a, b));
}

QV_FUNCTION(min_word_edit_distance,
            "只出现在其中一个句子词集合中的词的个数 (对称差大小)。", "str1", "str2")
{
    const std::string a = args.get<std::string>(0);
    const std::string b = args.get<std::string>(1);
    return py::from(tx::min_word_edit_distance(a, b));
}

QV_FUNCTION(vectorize_sentences,
            "两个句子在共同词表上的词频向量 (小写化、只去掉句点)，返回 (向量1, 向量2)；同一次调用内词序一致。",
            "sentence1", "sentence2")
{
    const std::string a = args.get<std::string>(0);
    const std::string b = args.get<std::string>(1);
    // The pair's first vector belongs to sentence1 and comes first in the returned tuple.
    auto [va, vb] = py::check(tx::vectorize_sentences(a, b));
    return py::tuple(py::from(va), py::from(vb));
}

QV_FUNCTION(vectorize_sentences_list,
            "一组句子在共同词表上的词频向量列表，按输入顺序；同一次调用内词序一致。", "sentences")
{
    const auto sentences = args.get<std::vector<std::string>>(0);
    return py::from(py::check(tx::vectorize_sentences_list(sentences)));
}
