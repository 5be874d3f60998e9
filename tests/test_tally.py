"""The front end's native tallies: per-code non-zero counts and float64 sums, against NumPy."""
import numpy as np
import pytest
import scipy.sparse as sp

import norq_tally as nt


def expected(dense, codes, n_codes, expm1):
    values = dense.astype(np.float64)
    if expm1:
        values = np.expm1(values)
    counts = np.zeros((n_codes, dense.shape[1]), dtype=np.int64)
    sums = np.zeros((n_codes, dense.shape[1]))
    for c in range(n_codes):
        rows = codes == c
        counts[c] = np.count_nonzero(dense[rows], axis=0)
        sums[c] = values[rows].sum(axis=0)
    return counts, sums


def fixture(value_type, index_type, code_type, seed=0):
    """A matrix whose rows and columns hold from 0 to 30 entries, so that runs of eight and the
    entries left over both occur, with NaN, infinity and -0.0 among the values."""
    rng = np.random.default_rng(seed)
    n_cells, n_genes, n_codes = 60, 17, 5
    dense = np.where(rng.random((n_cells, n_genes)) < rng.random(n_genes) * 0.6,
                     rng.normal(size=(n_cells, n_genes)), 0).astype(value_type)
    dense[:, 3] = 0
    dense[7, :] = 0
    dense[1, 2], dense[2, 4], dense[3, 5] = np.nan, np.inf, -0.0
    codes = rng.integers(0, n_codes, n_cells).astype(code_type)
    x = sp.csr_matrix(dense)
    x.indices, x.indptr = x.indices.astype(index_type), x.indptr.astype(index_type)
    return dense, codes, n_codes, x


TYPES = [(np.float32, np.int32, np.uint8), (np.float64, np.int64, np.uint16),
         (np.float32, np.int64, np.uint32), (np.float64, np.int32, np.uint64)]


def assert_tables(counts, sums, want_counts, want_sums):
    np.testing.assert_array_equal(counts, want_counts)
    np.testing.assert_allclose(sums, want_sums, rtol=1e-12, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("value_type,index_type,code_type", TYPES)
@pytest.mark.parametrize("expm1", [False, True])
@pytest.mark.parametrize("grouped", [False, True], ids=["codes-mixed", "codes-grouped"])
def test_rows_columns_and_dense_match_numpy(value_type, index_type, code_type, expm1, grouped):
    dense, codes, n_codes, csr = fixture(value_type, index_type, code_type)
    if grouped:
        # Cells stored group by group: the column tallies hold each group's cell in registers.
        codes = np.sort(codes)
    csc = csr.tocsc()
    csc.indices, csc.indptr = csc.indices.astype(index_type), csc.indptr.astype(index_type)
    n_cells, n_genes = dense.shape
    # A run of rows and a run of columns from the middle, as the front end cuts them.
    r0, r1, lb, ub = 11, 52, 2, 13
    want_counts, want_sums = expected(dense[r0:r1], codes[r0:r1], n_codes, expm1)
    counts, sums = np.zeros((n_codes, n_genes), np.int64), np.zeros((n_codes, n_genes))
    s, e = csr.indptr[r0], csr.indptr[r1]
    nt.by_rows(csr.indptr[r0 : r1 + 1], csr.indices[s:e], csr.data[s:e], codes[r0:r1],
               counts, sums, expm1)
    assert_tables(counts, sums, want_counts, want_sums)
    # Counts alone need no values: the matrix stores no zeros (NaN and infinity are stored, and
    # count), so every entry counts.
    counts = np.zeros((n_codes, n_genes), np.int64)
    nt.by_rows(csr.indptr[r0 : r1 + 1], csr.indices[s:e], None, codes[r0:r1], counts, None,
               expm1)
    np.testing.assert_array_equal(counts, want_counts)

    want_counts, want_sums = expected(dense[:, lb:ub], codes, n_codes, expm1)
    counts, sums = np.zeros((n_codes, ub - lb), np.int64), np.zeros((n_codes, ub - lb))
    s, e = csc.indptr[lb], csc.indptr[ub]
    nt.by_columns(csc.indptr[lb : ub + 1], csc.indices[s:e], csc.data[s:e], codes, counts,
                  sums, expm1)
    assert_tables(counts, sums, want_counts, want_sums)

    # Either table alone; counts of a dense block in any layout.
    only = np.zeros((n_codes, ub - lb), np.int64)
    nt.by_columns(csc.indptr[lb : ub + 1], csc.indices[s:e], csc.data[s:e], codes, only, None,
                  expm1)
    np.testing.assert_array_equal(only, want_counts)
    only = np.zeros((n_codes, ub - lb))
    nt.by_columns(csc.indptr[lb : ub + 1], csc.indices[s:e], csc.data[s:e], codes, None, only,
                  expm1)
    np.testing.assert_allclose(only, want_sums, rtol=1e-12, atol=1e-12, equal_nan=True)
    only = np.zeros((n_codes, ub - lb), np.int64)
    nt.by_columns(csc.indptr[lb : ub + 1], csc.indices[s:e], None, codes, only, None, expm1)
    np.testing.assert_array_equal(only, want_counts)
    # Dense blocks in any layout; asked to, the values read are looked at for NaN or
    # infinities (2) as they are counted, or without counting.
    for x, c in ((dense, codes), (np.asfortranarray(dense), codes),
                 (dense[::-1], codes[::-1].copy())):
        for look in (False, True):
            counts = np.zeros((n_codes, ub - lb), np.int64)
            # NaN in column 2, an infinity in column 4.
            assert nt.dense_counts(x[:, lb:ub], c, counts, look) == (2 if look else 0)
            np.testing.assert_array_equal(counts, want_counts)
        assert nt.dense_counts(x[:, 3:ub], c, None, True) == 2
        assert nt.dense_counts(x[:, 5:ub], c, None, True) == 0


@pytest.mark.parametrize("value_type,index_type,code_type", TYPES)
@pytest.mark.parametrize("expm1", [False, True])
def test_row_spans_of_gene_chunks_match_numpy(value_type, index_type, code_type, expm1):
    """split_rows finds where each row's entries of each gene chunk begin; by_row_spans tallies
    one chunk's entries alone into tables as wide as the chunk, for every cut of the genes
    (chunks of one gene, empty rows and columns, a chunk past every stored column)."""
    dense, codes, n_codes, csr = fixture(value_type, index_type, code_type)
    n_cells, n_genes = dense.shape
    for cuts in ([0, n_genes], [0, 1, 2, 3, 9, 16, n_genes], [0, 5, 13, n_genes]):
        bounds = np.array(cuts[1:-1], dtype=np.int64)
        out = np.empty((bounds.size, n_cells), dtype=index_type)
        # In two runs of rows, as threads share them.
        for r0, r1 in ((0, 23), (23, n_cells)):
            s, e = csr.indptr[r0], csr.indptr[r1]
            nt.split_rows(csr.indptr[r0 : r1 + 1], csr.indices[s:e], bounds, out, r0)
        edges = [csr.indptr[:-1], *out, csr.indptr[1:]]
        for k, (lb, ub) in enumerate(zip(cuts[:-1], cuts[1:])):
            starts, ends = edges[k], edges[k + 1]
            for r in range(n_cells):
                cols = csr.indices[starts[r] : ends[r]]
                row = csr.indices[csr.indptr[r] : csr.indptr[r + 1]]
                np.testing.assert_array_equal(cols, row[(row >= lb) & (row < ub)])
            scale = 1.0 if not expm1 else 0.5
            want_counts, want_sums = expected(dense[:, lb:ub] * value_type(scale), codes,
                                              n_codes, expm1)
            if not expm1:
                want_sums = expected(dense[:, lb:ub], codes, n_codes, False)[1]
            counts, sums = np.zeros((n_codes, ub - lb), np.int64), np.zeros((n_codes, ub - lb))
            nt.by_row_spans(starts, ends, csr.indices, csr.data, codes, lb, counts, sums, expm1,
                            scale)
            assert_tables(counts, sums, want_counts, want_sums)
            only = np.zeros((n_codes, ub - lb), np.int64)
            nt.by_row_spans(starts, ends, csr.indices, None, codes, lb, only, None, False, 1.0)
            np.testing.assert_array_equal(only, want_counts)


@pytest.mark.parametrize("run", [1, 5, 400])
def test_sums_add_in_row_order(run):
    """Each sum adds its terms in row order, as a sequential float64 sum does, whether the codes
    change from cell to cell, come in runs (a group's cell is put aside and taken up again) or
    are all one."""
    rng = np.random.default_rng(run)
    n, n_codes = 400, 3
    values = rng.normal(size=n) * 10.0 ** rng.integers(-8, 17, n)
    codes = (np.arange(n) // run % n_codes).astype(np.uint8)
    for table in (sp.csc_matrix, sp.csr_matrix):
        x = table(values[:, None])
        # Tables already hold something: each group's cell is added to, not overwritten.
        counts, sums = np.ones((n_codes, 1), np.int64), np.zeros((n_codes, 1))
        tally = nt.by_columns if table is sp.csc_matrix else nt.by_rows
        tally(x.indptr, x.indices, x.data, codes, counts, sums, False)
        np.testing.assert_array_equal(counts[:, 0], 1 + np.bincount(codes, minlength=n_codes))
        for c in range(n_codes):
            total = 0.0
            for v in values[codes == c]:
                total += v
            assert sums[c, 0] == total


@pytest.mark.parametrize("with_values", [False, True])
def test_row_counts_past_16_bits(with_values):
    """Counts alone from rows with many entries per table cell go through 16-bit counters: a
    cell counted by 140,000 rows, and rows whose columns repeat or descend (one row holds one
    column 70,000 times), come out whole."""
    rows = [[1]] * 140_000 + [[0, 1]] * 3 + [list(range(9))] * 2 + [
        [0] * 70_000, [2, 0, 1, 1, 3, 3], [3, 2, 1, 0]]
    lengths = np.array([len(r) for r in rows])
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    indices = np.concatenate(rows).astype(np.int32)
    data = np.ones(indices.size, np.float32)
    # Stored zeros, counted only where no values are given: in a row's ascending part, read
    # alone and in a batch, and in the rest of a row that does not ascend.
    data[[140_001, 140_010, -11, -1]] = 0.0
    codes = np.zeros(len(rows), np.uint8)
    codes[140_000::2] = 1
    want = np.ones((2, 9), np.int64)
    np.add.at(want, (np.repeat(codes, lengths), indices),
              (data != 0) if with_values else 1)
    counts = np.ones((2, 9), np.int64)
    nt.by_rows(indptr, indices, data if with_values else None, codes, counts, None, False)
    np.testing.assert_array_equal(counts, want)


def test_tables_are_added_to():
    _, codes, n_codes, csr = fixture(np.float32, np.int32, np.uint8)
    counts = np.ones((n_codes, csr.shape[1]), np.int64)
    nt.by_rows(csr.indptr, csr.indices, csr.data, codes, counts, None, False)
    twice = counts.copy()
    nt.by_rows(csr.indptr, csr.indices, csr.data, codes, twice, None, False)
    np.testing.assert_array_equal(twice - counts, counts - 1)


def test_grouped_column_faults_come_in_column_order():
    """Where cells come group by group, columns are tallied two at a time, entry by entry in
    turn: a fault the second column shows first does not hide an earlier column's."""
    codes = np.repeat(np.arange(3, dtype=np.uint8), 20)
    codes[-1] = 3  # above the table's three rows
    # Column 0: rows 0, 1, 2 and 59, whose code is too high; column 1: rows 0 and 60, outside.
    indptr = np.array([0, 4, 6], np.int32)
    indices = np.array([0, 1, 2, 59, 0, 60], np.int32)
    data = np.ones(6, np.float32)
    with pytest.raises(ValueError, match="group code"):
        nt.by_columns(indptr, indices, data, codes, np.zeros((3, 2), np.int64), None, False)


def _bad_calls():
    """(call, exception type, words of the message) for input the tallies refuse."""
    _, codes, n_codes, csr = fixture(np.float32, np.int32, np.uint8)
    csc = csr.tocsc()
    p, i, d = csr.indptr, csr.indices, csr.data
    cp, ci, cd = csc.indptr, csc.indices, csc.data
    n_genes = csr.shape[1]
    table = lambda width=n_genes, rows=n_codes: np.zeros((rows, width), np.int64)  # noqa: E731
    wide_index = i.copy()
    wide_index[-1] = n_genes
    far_row = ci.copy()
    far_row[9] = codes.size
    high_code = codes.copy()
    high_code[0] = n_codes
    # Cells group by group, whose column tallies go two columns at a time.
    grouped = np.sort(codes)
    high_grouped = grouped.copy()
    high_grouped[-1] = n_codes
    keys, order = np.zeros((3, 8)), np.zeros((3, 8), np.int64)
    names, genes = np.dtype([(g, "O") for g in "abc"]), np.array(list("pqrstuvw"), object)

    def frame(flat=np.array([0, 9]), group=np.array([0, 1], np.int32), tested=np.arange(3),
              ref_code=3, b=2, block=None):
        return nt.frame_rows(0, b, flat, group, *([keys] * 5), np.ones(3), np.ones(3),
                             np.zeros((4, 8), np.int64), tested, ref_code, 1.0, None,
                             np.zeros((8, 2)) if block is None else block,
                             np.zeros(2, np.int32))

    def uns_out(k):
        return (np.zeros(3 * k, np.float32), np.zeros(3 * k), np.zeros(3 * k),
                np.zeros(3 * k, np.float32))

    return [
        (lambda: nt.by_rows(p, wide_index, d, codes, table(), None, False), ValueError,
         "outside the matrix"),
        (lambda: nt.by_columns(cp, far_row, cd, codes, table(), None, False), ValueError,
         "outside the matrix"),
        (lambda: nt.by_rows(p, i, d, high_code, table(), None, False), ValueError,
         "group code"),
        # Counts alone, whose codes are gathered where the CPU allows: the same faults.
        (lambda: nt.by_columns(cp, far_row, None, codes, table(), None, False), ValueError,
         "outside the matrix"),
        (lambda: nt.by_columns(cp, -far_row, None, codes, table(), None, False), ValueError,
         "outside the matrix"),
        (lambda: nt.by_columns(cp, ci, None, high_code, table(), None, False), ValueError,
         "group code"),
        (lambda: nt.by_columns(cp, ci, cd, high_code, table(), None, False), ValueError,
         "group code"),
        (lambda: nt.by_columns(cp, far_row, cd, grouped, table(), None, False), ValueError,
         "outside the matrix"),
        (lambda: nt.by_columns(cp, ci, cd, high_grouped, table(), None, False), ValueError,
         "group code"),
        (lambda: nt.dense_counts(csr.toarray(), high_code, table(), False), ValueError,
         "group code"),
        (lambda: nt.by_rows(p, i, d, codes[:-1], table(), None, False), ValueError,
         "one code per row"),
        (lambda: nt.by_columns(cp, ci, cd, codes, table(n_genes - 1), None, False),
         ValueError, "one table column per matrix column"),
        (lambda: nt.by_rows(p[::-1].copy(), i, d, codes, table(), None, False), ValueError,
         "decrease"),
        (lambda: nt.by_rows(p, i[:-1], d[:-1], codes, table(), None, False), ValueError,
         "do not cover"),
        (lambda: nt.by_rows(p, i, d[:-1], codes, table(), None, False), ValueError,
         "differ in length"),
        (lambda: nt.by_rows(p.astype(np.int64), i, d, codes, table(), None, False), TypeError,
         "share a type"),
        (lambda: nt.by_rows(p, i, d.astype(np.float16), codes, table(), None, False),
         TypeError, "float32 or float64"),
        (lambda: nt.by_rows(p, i, d, codes.astype(np.int8), table(), None, False), TypeError,
         "unsigned"),
        (lambda: nt.by_rows(p, i, d, codes, table().astype(np.int32), None, False), TypeError,
         "int64"),
        (lambda: nt.by_rows(p, i, d, codes, table(), np.zeros((n_codes, 2)), False),
         ValueError, "same shape"),
        (lambda: nt.by_rows(p, i, d, codes, table()[:, ::2], None, False), ValueError,
         "contiguous"),
        (lambda: nt.by_rows(p, i, d, codes, table(), None), TypeError, "takes 7 arguments"),
        (lambda: nt.by_rows(p, i, None, codes, table(), np.zeros((n_codes, n_genes)), False),
         ValueError, "sums need the data"),
        (lambda: nt.by_columns(cp, ci, None, codes, None, np.zeros((n_codes, n_genes)), False),
         ValueError, "sums need the data"),
        # Spans of rows: positions outside the entries, or a column outside the chunk (rows
        # whose columns do not ascend), never reach the tables.
        (lambda: nt.by_row_spans(p[:-1], p[1:] + 1, i, d, codes, 0, table(), None, False, 1.0),
         ValueError, "span lies outside"),
        (lambda: nt.by_row_spans(p[1:], p[:-1], i, d, codes, 0, table(), None, False, 1.0),
         ValueError, "span lies outside"),
        (lambda: nt.by_row_spans(p[:-1] - 1, p[1:], i, d, codes, 0, table(), None, False, 1.0),
         ValueError, "span lies outside"),
        (lambda: nt.by_row_spans(p[:-1], p[1:], i, d, codes, 1, table(), None, False, 1.0),
         ValueError, "outside the matrix"),
        (lambda: nt.by_row_spans(p[:-1], p[1:], i, d, codes, 0, table(n_genes - 1), None,
                                 False, 1.0), ValueError, "outside the matrix"),
        (lambda: nt.by_row_spans(p[:-1], p[1:], i, d, codes, -1, table(), None, False, 1.0),
         ValueError, "first must lie"),
        (lambda: nt.by_row_spans(p[:-1], p[1:], i, d, codes[:-1], 0, table(), None, False,
                                 1.0), ValueError, "one start, end and code per row"),
        (lambda: nt.by_row_spans(p[:-1], p[1:], i, d, high_code, 0, table(), None, False, 1.0),
         ValueError, "group code"),
        (lambda: nt.split_rows(p, i, np.array([5, 2]), np.empty((2, codes.size), np.int32), 0),
         ValueError, "bounds must ascend"),
        (lambda: nt.split_rows(p, i, np.array([2]), np.empty((1, codes.size - 1), np.int32), 0),
         ValueError, "beyond the splits"),
        (lambda: nt.split_rows(p, i, np.array([2]), np.empty((1, codes.size), np.int32), 1),
         ValueError, "beyond the splits"),
        (lambda: nt.split_rows(p, i, np.array([2]), np.empty((2, codes.size), np.int32), 0),
         ValueError, "a row per bound"),
        (lambda: nt.split_rows(p, i, np.array([2]), np.empty((1, codes.size), np.int64), 0),
         TypeError, "share a type"),
        # Per-group orders and adjustments of the result table.
        (lambda: nt.argsort_rows(keys.astype(np.float32), 0, order), TypeError, "float64"),
        (lambda: nt.argsort_rows(keys, 0, order.astype(np.int32)), TypeError, "int64"),
        (lambda: nt.argsort_rows(keys, 0, order[:, :-1].copy()), ValueError, "same shape"),
        (lambda: nt.argsort_rows(keys, 3, order), ValueError, "how must be"),
        (lambda: nt.argsort_rows(keys[:, ::2], 0, order[:, ::2].copy()), ValueError,
         "contiguous"),
        (lambda: nt.bh_rows(keys, order), TypeError, "float64"),
        (lambda: nt.bh_rows(keys[0], keys[0].copy()), ValueError, "2 dimensions"),
        # The table's rows and scanpy's layout, from positions that must lie in the results.
        (lambda: frame(flat=np.array([0, 24]), group=np.array([0, 2], np.int32)), ValueError,
         "outside the results"),
        (lambda: frame(flat=np.array([0, 8]), group=np.array([0, 0], np.int32)), ValueError,
         "outside the results"),
        (lambda: frame(flat=np.array([0, -1]), group=np.array([0, 0], np.int32)), ValueError,
         "outside the results"),
        (lambda: frame(tested=np.array([0, 1, 4])), ValueError, "tested code"),
        (lambda: frame(ref_code=4), ValueError, "ref_code"),
        (lambda: frame(b=3), ValueError, "rows \\[a, b\\)"),
        (lambda: frame(block=np.zeros((6, 2))), ValueError, "8 rows"),
        (lambda: nt.frame_rows(0, 1, np.array([0]), np.array([0], np.int32),
                               *([np.zeros((1, 200))] * 5), np.ones(1), np.ones(1), None, None,
                               -1, 0.0, None, np.zeros((6, 1)), np.zeros(1, np.int8)),
         TypeError, "cannot hold every gene"),
        (lambda: nt.frame_rows(0, 1, np.array([0]), np.array([0], np.int32), *([keys] * 5),
                               np.ones(3), np.ones(3), None, None, -1, 0.0, None,
                               np.zeros((6, 1)), np.zeros(1, np.uint16)),
         TypeError, "signed integers"),
        (lambda: nt.uns_rows(0, 3, np.full((3, 8), 8), 8, *([keys] * 4), *uns_out(8)),
         ValueError, "outside its row"),
        (lambda: nt.uns_rows(0, 4, order, 8, *([keys] * 4), *uns_out(8)), ValueError,
         "groups \\[g0, g1\\)"),
        (lambda: nt.uns_rows(0, 3, order, 9, *([keys] * 4), *uns_out(9)), ValueError,
         "k must lie"),
        (lambda: nt.uns_rows(0, 3, order, 4, *([keys] * 4), *uns_out(5)), ValueError,
         "k x groups"),
        (lambda: nt.names_record(names, np.full((3, 8), 8), 8, genes), ValueError,
         "outside genes"),
        (lambda: nt.names_record(names, -order - 1, 8, genes), ValueError, "outside genes"),
        (lambda: nt.names_record(names, order, 9, genes), ValueError, "k must lie"),
        (lambda: nt.names_record(names, order[:2], 8, genes), ValueError, "a row per field"),
        (lambda: nt.names_record(names, order, 8, genes.astype(str)), TypeError, "object"),
        (lambda: nt.names_record(np.dtype([("a", "O"), ("b", "f8"), ("c", "O")]), order, 8,
                                 genes), TypeError, "fields must be objects"),
        (lambda: nt.names_record(np.dtype([("a", "O"), ("b", "O", (2,))]), order[:2], 8,
                                 genes), TypeError, "fields must be objects"),
        (lambda: nt.names_record(np.dtype("O"), order, 8, genes), TypeError, "have fields"),
        (lambda: nt.names_record(names, order.astype(np.int32), 8, genes), TypeError, "int64"),
    ]


def test_names_record_matches_numpy():
    rng = np.random.default_rng(3)
    genes = np.array([f"gene{j}" for j in range(40)], dtype=object)[::-2]    # strided
    order = np.argsort(rng.random((5, genes.size)), axis=1)
    # A colon, which NumPy's buffers refuse in field names, and a field with a title.
    dtype = np.dtype([("CD4+:naive", "O"), ("b", "O"), (("title", "c"), "O"), ("d", "O"),
                      ("e", "O")])
    for k in (0, 7, genes.size):
        record = nt.names_record(dtype, order, k, genes)
        assert record.dtype == dtype and record.shape == (k,)
        for g, name in enumerate(dtype.names):
            assert record[name].tolist() == genes[order[g, :k]].tolist()


def test_bad_input_is_refused():
    for call, exc, words in _bad_calls():
        with pytest.raises(exc, match=words):
            call()


def test_read_only_tables_are_refused():
    _, codes, n_codes, csr = fixture(np.float32, np.int32, np.uint8)
    counts = np.zeros((n_codes, csr.shape[1]), np.int64)
    counts.flags.writeable = False
    with pytest.raises((ValueError, BufferError), match="writable|read-only"):
        nt.by_rows(csr.indptr, csr.indices, csr.data, codes, counts, None, False)


# -- checks of sparse storage ---------------------------------------------------------------

LINES = {  # name: (indptr, indices, (ascending, inside) with 5 minor)
    "canonical": ([0, 2, 2, 5], [1, 4, 0, 2, 3], (True, True)),
    "drop between lines": ([0, 3, 4], [2, 3, 4, 0], (True, True)),
    "duplicate": ([0, 3, 4], [1, 1, 3, 0], (False, True)),
    "descending": ([0, 2, 4], [0, 1, 3, 2], (False, True)),
    "last index too high": ([0, 2, 4], [0, 1, 3, 5], (True, False)),
    "negative first index": ([0, 2, 4], [0, 1, -1, 2], (True, False)),
    "too high, hidden by a drop": ([0, 3], [0, 9, 4], (False, False)),
    "negative, hidden by a drop": ([0, 3], [2, -3, 4], (False, False)),
    "no entries": ([0, 0, 0], [], (True, True)),
    "no lines": ([0], [], (True, True)),
}


@pytest.mark.parametrize("index_type", [np.int32, np.int64])
@pytest.mark.parametrize("name", list(LINES))
def test_check_lines(name, index_type):
    indptr, indices, want = LINES[name]
    # Positions as stored: a run that starts further on in the arrays.
    indptr = np.asarray(indptr, index_type) + 7
    assert nt.check_lines(indptr, np.asarray(indices, index_type), 5) == want


def test_value_flags():
    """Zeros (either sign), NaN or infinities and negative values are each found wherever they
    lie, in the blocks read ahead or in the tail."""
    for value_type in (np.float32, np.float64):
        values = np.array([1.0, 3.0, 7.5, 2.5], value_type)
        assert nt.value_flags(values) == 0
        assert nt.value_flags(values[:0]) == 0
        long = np.resize(values, 3001)
        assert nt.value_flags(long) == 0
        for at in (0, 63, 64, 1000, 2400, 2463, 3000):
            for value, want in [(0.0, 1), (-0.0, 1), (np.nan, 2), (np.inf, 2), (-np.inf, 6),
                                (-2.0, 4), (np.finfo(value_type).max, 0)]:
                changed = long.copy()
                changed[at] = value
                assert nt.value_flags(changed) == want, (value_type, at, value)


def test_bad_checks_are_refused():
    p, i = np.array([0, 2, 1], np.int32), np.array([0, 1], np.int32)
    for call, exc, words in [
            (lambda: nt.check_lines(p, i, 3), ValueError, "decrease"),
            (lambda: nt.check_lines(p[:2], i[:1], 3), ValueError, "do not cover"),
            (lambda: nt.check_lines(p[:2].astype(np.int64), i, 3), TypeError, "share a type"),
            (lambda: nt.check_lines(p[:2], i, -1), ValueError, "negative"),
            (lambda: nt.value_flags(i), TypeError, "float32 or float64"),
            (lambda: nt.value_flags(np.zeros((2, 2))), ValueError, "1 dimensions")]:
        with pytest.raises(exc, match=words):
            call()
