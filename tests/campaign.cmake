# The fault campaign at CI length: 10,000 whole flashes on the simulated platform, no
# tolerance (the gtest run of fault_campaign_sim_test covers its first 1,000 seeds). Release
# builds only: under the sanitizers the same runs take minutes. It carries the label
# "campaign" (`ctest -L campaign` runs it alone) and is part of the test script's release gate.
if(TARGET fault_campaign_sim_test AND NOT PLOVANT03_SANITIZE)
  add_test(NAME FaultCampaign.TenThousandWholeFlashes
    COMMAND fault_campaign_sim_test --gtest_filter=FaultCampaign.EveryRunEndsAsItsFaultsAllow --gtest_brief=1)
  set_tests_properties(FaultCampaign.TenThousandWholeFlashes PROPERTIES
    ENVIRONMENT "PLOVANT03_CAMPAIGN_RUNS=10000;PLOVANT03_CAMPAIGN_FIRST=100001" TIMEOUT 300 LABELS campaign)
endif()
