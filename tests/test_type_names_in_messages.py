"""Conversion messages name the argument's type as the interpreter's own
messages do: the bare name of a class defined in Python, the dotted name of a
type defined in C (static or heap-allocated), the plain name of a builtin."""
import array
import collections

import pytest

import kel_graph as kg


class Mine:
    pass


LONG_NAME = "Named" + "x" * 300  # past the 200 bytes some interpreter messages keep

CASES = [
    (Mine(), "Mine"),
    (type(LONG_NAME, (), {})(), LONG_NAME),
    (array.array("d"), "array.array"),  # a heap type on every supported version
    (collections.OrderedDict(), "collections.OrderedDict"),
    (5, "int"),
    (b"NodeKey(1v1)", "bytes"),
    (None, "NoneType"),
]


@pytest.mark.parametrize("value, type_name", CASES, ids=[name[:20] for _, name in CASES])
def test_a_text_parameter_names_the_type_it_got(value, type_name):
    with pytest.raises(TypeError) as raised:
        kg.delete_node(value)
    assert str(raised.value) == f"argument 'node_key_str': '{type_name}' object is not an instance of 'str'"


NOT_SEQUENCES = [(Mine(), "Mine"), (collections.OrderedDict(), "collections.OrderedDict"), (5, "int"),
                 (None, "NoneType")]


@pytest.mark.parametrize("value, type_name", NOT_SEQUENCES, ids=[name for _, name in NOT_SEQUENCES])
def test_an_embedding_parameter_names_the_type_it_got(value, type_name):
    with pytest.raises(TypeError) as raised:
        kg.calculate_persona_similarity(value)
    assert str(raised.value) == f"argument 'query_embedding': '{type_name}' object is not a sequence"
