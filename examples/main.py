"""Example: p-value of one Mann-Whitney U statistic."""
import norq_backend as nb

# Target sample 4, 5 against reference 1, 2, 3: U = 6, mu = 3.
p, z = nb.compute_pvalue_norq(3, 2, 5, 0.0, 6.0, 3.0, 0.5, "two-sided")
print(f"U = 6.0, z = {z:.6f}, two-sided p = {p:.6f}")
