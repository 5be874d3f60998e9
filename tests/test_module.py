"""Module frame: registration, signatures, __all__, import without NumPy."""
import inspect
import subprocess
import sys
import textwrap

import norq_backend as nb

TABLE = [
    ("sort_along_axis_0_inplace_norq", "(x)"),
    ("rank_sum_and_ties_norq", "(controls, target)"),
    ("argsort_norq", "(x)"),
    ("compute_pvalue_norq", "(n_ref, n_tgt, n, tie_sum, U, mu, contin_corr, alternative)"),
    ("chunk_and_fortranize_norq", "(x, chunk_lb, chunk_ub, indices)"),
    ("add_at_vec_norq", "(x, y, indices)"),
    ("dense_fold_change_norq", "(x, grpc, is_log1p, exp_post_agg)"),
    ("fold_change_from_summed_expr_norq", "(summed_x, grpc, exp_post_agg)"),
    ("searchsorted_left_norq", "(sorted_array, value)"),
    ("dense_ovo_over_contiguous_col_chunk_norq", "(x, chunk_lb, chunk_ub, grpc, is_log1p, use_continuity, tie_correct, exp_post_agg, alternative)"),
    ("dense_ovo_kernel_norq", "(sorted_controls, sorted_tgt, use_continuity, tie_correct, alternative)"),
    ("dense_ovr_over_contiguous_col_chunk_norq", "(x, chunk_lb, chunk_ub, grpc, is_log1p, use_continuity, tie_correct, exp_post_agg, alternative)"),
    ("csc_ovo_mwu_kernel_over_contiguous_col_chunk_norq", "(x, chunk_lb, chunk_ub, grpc, is_log1p, use_continuity, tie_correct, exp_post_agg, alternative)"),
    ("csr_ovo_mwu_kernel_over_contiguous_col_chunk_norq", "(x, chunk_lb, chunk_ub, grpc, is_log1p, use_continuity, tie_correct, exp_post_agg, alternative)"),
    ("csc_ovr_mwu_kernel_over_contiguous_col_chunk_norq", "(x, chunk_lb, chunk_ub, grpc, is_log1p, use_continuity, tie_correct, exp_post_agg, alternative)"),
    ("csr_ovr_mwu_kernel_over_contiguous_col_chunk_norq", "(x, chunk_lb, chunk_ub, grpc, is_log1p, use_continuity, tie_correct, exp_post_agg, alternative)"),
    ("erfc_norq", "(x)"),
]


def test_all_lists_registered_functions_in_table_order():
    assert nb.__all__ == [name for name, _ in TABLE]
    assert len(set(nb.__all__)) == len(nb.__all__)


def test_functions_are_builtins_bound_to_the_module_with_text_signatures():
    for name, signature in TABLE:
        fn = getattr(nb, name)
        assert inspect.isbuiltin(fn)
        assert fn.__module__ == "norq_backend"
        assert fn.__self__ is nb
        assert fn.__doc__ is None
        assert fn.__text_signature__ == signature
        assert str(inspect.signature(fn)) == signature
        params = inspect.signature(fn).parameters.values()
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in params)


def test_module_holds_only_its_functions_and_all():
    public = {n for n in vars(nb) if not n.startswith("__")}
    assert public == set(nb.__all__)
    assert nb.__doc__ == ""
    assert not hasattr(nb, "InternalFailure")


def test_numpy_is_imported_only_when_needed_and_its_absence_is_an_internal_failure():
    script = textwrap.dedent(
        """
        import sys
        sys.modules["numpy"] = None  # any import of numpy now fails
        import norq_backend as nb
        assert nb.erfc_norq(0.0) == 1.0
        try:
            nb.add_at_vec_norq([], [], [])
        except BaseException as e:
            assert type(e).__name__ == "InternalFailure", repr(e)
            print(str(e))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "Failed to access NumPy array API capsule"
